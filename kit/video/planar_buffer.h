#pragma once

#include <cstring>
#include <utility>

#include "kit/base/ref_count.h"
#include "kit/video/plane_memory.h"
#include "kit/video/video_frame_buffer.h"

namespace webrtc {

// A picture buffer that owns its three planes in one aligned allocation. `Derived` is the
// concrete buffer class (CRTP), so Create returns it with its own extra operations.
template <class Interface, class Derived>
class PlanarBuffer : public Interface {
public:
    using Sample = typename Interface::Sample;
    using Chroma = typename Interface::ChromaRule;

    // Tightly packed planes. Null when the size is not positive or too large to allocate.
    static scoped_refptr<Derived> Create(int width, int height) {
        return Create(width, height, width, Chroma::Width(width), Chroma::Width(width));
    }

    // Null when a stride is narrower than its plane, or as above.
    static scoped_refptr<Derived> Create(int width, int height, int stride_y, int stride_u,
                                         int stride_v) {
        const auto layout =
            ComputePlaneLayout(width, height, Chroma::Width(width), Chroma::Height(height),
                               stride_y, stride_u, stride_v, sizeof(Sample));
        if (!layout) return nullptr;
        AlignedMemory memory = AllocatePlaneMemory(layout->total * sizeof(Sample));
        if (!memory) return nullptr;
        return make_ref_counted<Derived>(width, height, stride_y, stride_u, stride_v, *layout,
                                         std::move(memory));
    }

    int width() const override { return width_; }
    int height() const override { return height_; }
    int StrideY() const override { return stride_y_; }
    int StrideU() const override { return stride_u_; }
    int StrideV() const override { return stride_v_; }
    const Sample* DataY() const override { return samples(); }
    const Sample* DataU() const override { return samples() + layout_.offset_u; }
    const Sample* DataV() const override { return samples() + layout_.offset_v; }
    Sample* MutableDataY() { return samples(); }
    Sample* MutableDataU() { return samples() + layout_.offset_u; }
    Sample* MutableDataV() { return samples() + layout_.offset_v; }

    // Sets every sample, padding included, to zero.
    void InitializeData() { std::memset(memory_.get(), 0, layout_.total * sizeof(Sample)); }

protected:
    PlanarBuffer(int width, int height, int stride_y, int stride_u, int stride_v,
                 PlaneLayout layout, AlignedMemory memory)
        : width_(width),
          height_(height),
          stride_y_(stride_y),
          stride_u_(stride_u),
          stride_v_(stride_v),
          layout_(layout),
          memory_(std::move(memory)) {}
    ~PlanarBuffer() override = default;

private:
    Sample* samples() const { return reinterpret_cast<Sample*>(memory_.get()); }

    const int width_;
    const int height_;
    const int stride_y_;
    const int stride_u_;
    const int stride_v_;
    const PlaneLayout layout_;
    const AlignedMemory memory_;
};

}  // namespace webrtc
