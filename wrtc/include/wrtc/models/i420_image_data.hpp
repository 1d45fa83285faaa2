// An owned I420 picture: the Y plane, then the U and V planes of ceil(w/2) x ceil(h/2) samples,
// each tightly packed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/base/scoped_refptr.h"
#include "kit/video/i420_buffer.h"

namespace wrtc::models {

class I420ImageData {
public:
    // The number of bytes of a picture of that size.
    static size_t frame_size(uint16_t width, uint16_t height);

    // Copies `data` when given; without data the picture is all zero. Data of any length other
    // than frame_size(width, height) throws wrtc::RTCException: a frame of the wrong length is
    // refused rather than shown as a blank picture.
    I420ImageData(uint16_t width, uint16_t height, const uint8_t* data, size_t size);

    uint16_t width() const { return width_; }
    uint16_t height() const { return height_; }
    size_t size_of_luminance_plane() const;
    size_t size_of_chroma_plane() const;
    const uint8_t* data_y() const { return buffer_.data(); }
    const uint8_t* data_u() const { return data_y() + size_of_luminance_plane(); }
    const uint8_t* data_v() const { return data_u() + size_of_chroma_plane(); }

    // A new kit buffer holding a copy of the three planes; null for an empty picture.
    webrtc::scoped_refptr<webrtc::I420Buffer> buffer() const;

private:
    uint16_t width_;
    uint16_t height_;
    std::vector<uint8_t> buffer_;
};

}  // namespace wrtc::models
