/*
 * Holds one I420 picture in a single buffer sized by its dimensions and copies it into a
 * webrtc::I420Buffer on request.
 */
#include <wrtc/models/i420_image_data.hpp>

#include <algorithm>

#include <wrtc/utils/exceptions.hpp>

namespace wrtc::models {
namespace {

size_t chroma_extent(uint16_t extent) {
    // Rounds up so an odd last column or row still has chroma: 5 gives 3, and a 5x3 frame takes 15
    // + 2 * 3 * 2 = 27 bytes.
    return (static_cast<size_t>(extent) + 1) / 2;
}

}  // namespace

size_t I420ImageData::frame_size(uint16_t width, uint16_t height) {
    // Both factors fit in 16 bits, so the products fit in size_t.
    return static_cast<size_t>(width) * height + 2 * chroma_extent(width) * chroma_extent(height);
}

I420ImageData::I420ImageData(uint16_t width, uint16_t height, const uint8_t* data, size_t size)
    : width_(width), height_(height) {
    const size_t expected = frame_size(width, height);
    // Null data skips the size check and leaves the frame all zero; other data must match exactly.
    if (data != nullptr && size != expected) {
        throw RTCException("Invalid I420 frame size");
    }
    buffer_.assign(expected, 0);
    if (data != nullptr) {
        std::copy(data, data + size, buffer_.begin());
    }
}

size_t I420ImageData::size_of_luminance_plane() const {
    return static_cast<size_t>(width_) * height_;
}

size_t I420ImageData::size_of_chroma_plane() const {
    return chroma_extent(width_) * chroma_extent(height_);
}

webrtc::scoped_refptr<webrtc::I420Buffer> I420ImageData::buffer() const {
    const int chromaStride = static_cast<int>(chroma_extent(width_));
    // Copies the planes, so the result outlives this object.
    return webrtc::I420Buffer::Copy(width_, height_, data_y(), width_, data_u(), chromaStride,
                                    data_v(), chromaStride);
}

}  // namespace wrtc::models
