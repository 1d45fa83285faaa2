#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

namespace webrtc {

// Where the three planes of a picture sit in one allocation, in samples.
struct PlaneLayout {
    size_t offset_u = 0;
    size_t offset_v = 0;
    size_t total = 0;
};

// Checks the geometry (positive sizes, strides at least as wide as their planes) and computes the
// layout in size_t, so no product of int dimensions can overflow. Null when the geometry is
// invalid or the byte size does not fit in memory.
std::optional<PlaneLayout> ComputePlaneLayout(int width, int height, int chroma_width,
                                              int chroma_height, int stride_y, int stride_u,
                                              int stride_v, size_t sample_size);

struct AlignedFree {
    void operator()(void* p) const { std::free(p); }
};
using AlignedMemory = std::unique_ptr<uint8_t, AlignedFree>;

// Picture memory aligned for SIMD row functions; null when the allocation fails.
AlignedMemory AllocatePlaneMemory(size_t bytes);

}  // namespace webrtc
