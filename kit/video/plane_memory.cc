/*
 * Computes where the Y, U and V planes lie in a single block and allocates that block with SIMD
 * alignment. The layout counts samples, so a caller multiplies the total by the sample size before
 * allocating.
 */
#include "kit/video/plane_memory.h"

#include <limits>

namespace webrtc {
namespace {

// Row functions of libyuv and the codecs read whole vectors; 64 covers AVX-512.
constexpr size_t kPlaneAlignment = 64;

}  // namespace

std::optional<PlaneLayout> ComputePlaneLayout(int width, int height, int chroma_width,
                                              int chroma_height, int stride_y, int stride_u,
                                              int stride_v, size_t sample_size) {
    if (width <= 0 || height <= 0 || chroma_width <= 0 || chroma_height <= 0 || stride_y < width ||
        stride_u < chroma_width || stride_v < chroma_width) {
        return std::nullopt;
    }
    // Each factor is below 2^31, so each product stays below 2^62 and the sum below 2^64.
    const size_t size_y = static_cast<size_t>(stride_y) * static_cast<size_t>(height);
    const size_t size_u = static_cast<size_t>(stride_u) * static_cast<size_t>(chroma_height);
    const size_t size_v = static_cast<size_t>(stride_v) * static_cast<size_t>(chroma_height);
    PlaneLayout layout;
    // The planes follow one another without gaps. For 640x480 with strides 640, 320, 320 and
    // chroma height 240, U starts at 307200, V at 384000, and the total is 460800.
    layout.offset_u = size_y;
    layout.offset_v = size_y + size_u;
    layout.total = size_y + size_u + size_v;
    // Leaving out one alignment unit gives AllocatePlaneMemory room to round up without overflow.
    const size_t max_samples =
        (static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()) - kPlaneAlignment) /
        sample_size;
    if (layout.total > max_samples) return std::nullopt;
    return layout;
}

AlignedMemory AllocatePlaneMemory(size_t bytes) {
    // std::aligned_alloc expects a multiple of the alignment: 100 bytes become 128.
    const size_t rounded = (bytes + kPlaneAlignment - 1) / kPlaneAlignment * kPlaneAlignment;
    return AlignedMemory(static_cast<uint8_t*>(std::aligned_alloc(kPlaneAlignment, rounded)));
}

}  // namespace webrtc
