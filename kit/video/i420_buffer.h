#pragma once

#include <cstdint>

#include "kit/base/ref_count.h"
#include "kit/video/planar_buffer.h"
#include "kit/video/video_frame_buffer.h"

namespace webrtc {

// The kit's working picture: 8-bit 4:2:0 in three owned planes.
class I420Buffer : public PlanarBuffer<I420BufferInterface, I420Buffer> {
public:
    // Null when the source geometry is invalid (see Create).
    static scoped_refptr<I420Buffer> Copy(const I420BufferInterface& source);
    static scoped_refptr<I420Buffer> Copy(int width, int height, const uint8_t* data_y,
                                          int stride_y, const uint8_t* data_u, int stride_u,
                                          const uint8_t* data_v, int stride_v);

    // Black in limited range: luma 16, chroma 128.
    static void SetBlack(I420Buffer* buffer);

    // Scales the given window of `source` into the whole of this buffer (box filter).
    void CropAndScaleFrom(const I420BufferInterface& source, int offset_x, int offset_y,
                          int crop_width, int crop_height);
    void ScaleFrom(const I420BufferInterface& source);

protected:
    using PlanarBuffer::PlanarBuffer;
    ~I420Buffer() override = default;
};

}  // namespace webrtc
