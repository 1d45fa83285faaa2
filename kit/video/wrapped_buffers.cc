/*
 * Presents planes in a caller's memory as reference-counted buffers, without copying a sample. The
 * public functions differ only in interface and sample type and pass their arguments to one
 * template, which checks the geometry and then builds the view. The release callback is moved
 * along into the view, whose destructor runs it; when the check fails, it runs before the function
 * returns. Either way the callback is what gives the memory back, so a caller must not release the
 * planes again on a null result.
 */
#include "kit/video/wrapped_buffers.h"

#include <utility>

namespace webrtc {
namespace {

// One template serves the 8-bit and the 16-bit kinds, as Interface supplies the sample type.
template <class Interface>
class WrappedYuvBuffer : public Interface {
public:
    using Sample = typename Interface::Sample;

    // Checks nothing itself: Wrap must have accepted the geometry first.
    WrappedYuvBuffer(int width, int height, const Sample* y, int stride_y, const Sample* u,
                     int stride_u, const Sample* v, int stride_v,
                     std::function<void()> no_longer_used)
        : width_(width),
          height_(height),
          y_(y),
          u_(u),
          v_(v),
          stride_y_(stride_y),
          stride_u_(stride_u),
          stride_v_(stride_v),
          no_longer_used_(std::move(no_longer_used)) {}

    int width() const override { return width_; }
    int height() const override { return height_; }
    int StrideY() const override { return stride_y_; }
    int StrideU() const override { return stride_u_; }
    int StrideV() const override { return stride_v_; }
    const Sample* DataY() const override { return y_; }
    const Sample* DataU() const override { return u_; }
    const Sample* DataV() const override { return v_; }

protected:
    // Protected, so that outside code cannot delete a view directly while others still hold
    // references to it.
    ~WrappedYuvBuffer() override {
        // Runs on whichever thread drops the last reference, and must not throw, being called from
        // a destructor. An empty function is skipped, since calling it would throw
        // std::bad_function_call.
        if (no_longer_used_) no_longer_used_();
    }

private:
    const int width_;
    const int height_;
    // Borrowed pointers: the owner may free or reuse the planes once no_longer_used_ has run.
    const Sample* const y_;
    const Sample* const u_;
    const Sample* const v_;
    const int stride_y_;
    const int stride_u_;
    const int stride_v_;
    const std::function<void()> no_longer_used_;
};

template <class Interface>
scoped_refptr<Interface> Wrap(int width, int height, const typename Interface::Sample* y,
                              int stride_y, const typename Interface::Sample* u, int stride_u,
                              const typename Interface::Sample* v, int stride_v,
                              std::function<void()> no_longer_used) {
    using Chroma = typename Interface::ChromaRule;
    // Strides count samples, not bytes, as they are compared with widths: for a width of 640 a
    // luma stride of 640 passes, while 639 or a negative one fails. The size tests come first, so
    // Chroma::Width is asked only about a positive width. The length of the planes cannot be seen
    // from here; the caller must make them cover the height.
    const bool valid = width > 0 && height > 0 && y && u && v && stride_y >= width &&
                       stride_u >= Chroma::Width(width) && stride_v >= Chroma::Width(width);
    if (!valid) {
        // No view exists whose destructor could do this, so without the call the owner would wait
        // for a release that never comes.
        if (no_longer_used) no_longer_used();
        return nullptr;
    }
    return make_ref_counted<WrappedYuvBuffer<Interface>>(width, height, y, stride_y, u, stride_u, v,
                                                         stride_v, std::move(no_longer_used));
}

}  // namespace

scoped_refptr<I420BufferInterface> WrapI420Buffer(int width, int height, const uint8_t* y_plane,
                                                  int y_stride, const uint8_t* u_plane,
                                                  int u_stride, const uint8_t* v_plane,
                                                  int v_stride,
                                                  std::function<void()> no_longer_used) {
    return Wrap<I420BufferInterface>(width, height, y_plane, y_stride, u_plane, u_stride, v_plane,
                                     v_stride, std::move(no_longer_used));
}

scoped_refptr<I422BufferInterface> WrapI422Buffer(int width, int height, const uint8_t* y_plane,
                                                  int y_stride, const uint8_t* u_plane,
                                                  int u_stride, const uint8_t* v_plane,
                                                  int v_stride,
                                                  std::function<void()> no_longer_used) {
    return Wrap<I422BufferInterface>(width, height, y_plane, y_stride, u_plane, u_stride, v_plane,
                                     v_stride, std::move(no_longer_used));
}

// 4:4:4 chroma is as wide as luma, so at a width of 640 all three strides must reach 640.
scoped_refptr<I444BufferInterface> WrapI444Buffer(int width, int height, const uint8_t* y_plane,
                                                  int y_stride, const uint8_t* u_plane,
                                                  int u_stride, const uint8_t* v_plane,
                                                  int v_stride,
                                                  std::function<void()> no_longer_used) {
    return Wrap<I444BufferInterface>(width, height, y_plane, y_stride, u_plane, u_stride, v_plane,
                                     v_stride, std::move(no_longer_used));
}

// Samples are uint16_t here, so a stride known in bytes must be halved before it is passed: 1280
// bytes a row is a stride of 640.
scoped_refptr<I010BufferInterface> WrapI010Buffer(int width, int height, const uint16_t* y_plane,
                                                  int y_stride, const uint16_t* u_plane,
                                                  int u_stride, const uint16_t* v_plane,
                                                  int v_stride,
                                                  std::function<void()> no_longer_used) {
    return Wrap<I010BufferInterface>(width, height, y_plane, y_stride, u_plane, u_stride, v_plane,
                                     v_stride, std::move(no_longer_used));
}

scoped_refptr<I210BufferInterface> WrapI210Buffer(int width, int height, const uint16_t* y_plane,
                                                  int y_stride, const uint16_t* u_plane,
                                                  int u_stride, const uint16_t* v_plane,
                                                  int v_stride,
                                                  std::function<void()> no_longer_used) {
    return Wrap<I210BufferInterface>(width, height, y_plane, y_stride, u_plane, u_stride, v_plane,
                                     v_stride, std::move(no_longer_used));
}

scoped_refptr<I410BufferInterface> WrapI410Buffer(int width, int height, const uint16_t* y_plane,
                                                  int y_stride, const uint16_t* u_plane,
                                                  int u_stride, const uint16_t* v_plane,
                                                  int v_stride,
                                                  std::function<void()> no_longer_used) {
    return Wrap<I410BufferInterface>(width, height, y_plane, y_stride, u_plane, u_stride, v_plane,
                                     v_stride, std::move(no_longer_used));
}

}  // namespace webrtc
