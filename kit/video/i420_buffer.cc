/*
 * Fills I420 pictures through libyuv by copying, blanking or scaling. The shorter overloads only
 * unpack their source and pass it on to the longer ones. Strides travel with each plane pointer,
 * so source and destination rows may be padded differently.
 */
#include "kit/video/i420_buffer.h"

#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

namespace webrtc {
namespace {

constexpr int kBlackLuma = 16;
constexpr int kBlackChroma = 128;

}  // namespace

scoped_refptr<I420Buffer> I420Buffer::Copy(const I420BufferInterface& source) {
    return Copy(source.width(), source.height(), source.DataY(), source.StrideY(), source.DataU(),
                source.StrideU(), source.DataV(), source.StrideV());
}

scoped_refptr<I420Buffer> I420Buffer::Copy(int width, int height, const uint8_t* data_y,
                                           int stride_y, const uint8_t* data_u, int stride_u,
                                           const uint8_t* data_v, int stride_v) {
    scoped_refptr<I420Buffer> copy = Create(width, height);
    // Create gives null for a geometry it refuses, and that null is handed on before any plane is
    // touched.
    if (!copy) return nullptr;
    libyuv::I420Copy(data_y, stride_y, data_u, stride_u, data_v, stride_v, copy->MutableDataY(),
                     copy->StrideY(), copy->MutableDataU(), copy->StrideU(), copy->MutableDataV(),
                     copy->StrideV(), width, height);
    return copy;
}

void I420Buffer::SetBlack(I420Buffer* buffer) {
    libyuv::I420Rect(buffer->MutableDataY(), buffer->StrideY(), buffer->MutableDataU(),
                     buffer->StrideU(), buffer->MutableDataV(), buffer->StrideV(), 0, 0,
                     buffer->width(), buffer->height(), kBlackLuma, kBlackChroma, kBlackChroma);
}

void I420Buffer::CropAndScaleFrom(const I420BufferInterface& source, int offset_x, int offset_y,
                                  int crop_width, int crop_height) {
    // Chroma sits at half resolution, so the window starts on even coordinates.
    offset_x &= ~1;
    // Clearing the low bit moves an odd offset back by one, so 5 becomes 4, while the window keeps
    // its size. The caller has to keep the window inside the source.
    offset_y &= ~1;
    const uint8_t* y = source.DataY() + offset_y * source.StrideY() + offset_x;
    // The division comes before the multiplication: with offset_y = 6 the chroma pointer moves
    // down 3 whole rows.
    const uint8_t* u = source.DataU() + offset_y / 2 * source.StrideU() + offset_x / 2;
    const uint8_t* v = source.DataV() + offset_y / 2 * source.StrideV() + offset_x / 2;
    // The window is stretched to this buffer's full size, so its aspect ratio is kept only when
    // the two shapes match.
    libyuv::I420Scale(y, source.StrideY(), u, source.StrideU(), v, source.StrideV(), crop_width,
                      crop_height, MutableDataY(), StrideY(), MutableDataU(), StrideU(),
                      MutableDataV(), StrideV(), width(), height(), libyuv::kFilterBox);
}

void I420Buffer::ScaleFrom(const I420BufferInterface& source) {
    CropAndScaleFrom(source, 0, 0, source.width(), source.height());
}

}  // namespace webrtc
