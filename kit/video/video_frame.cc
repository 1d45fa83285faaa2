/*
 * Collects a frame's values in a builder and derives its dimensions from the buffer. The setters
 * return the builder so that calls can be chained, and build() copies the values out without
 * checking them.
 */
#include "kit/video/video_frame.h"

namespace webrtc {

using Builder = VideoFrame::Builder;

Builder& Builder::set_video_frame_buffer(const scoped_refptr<VideoFrameBuffer>& buffer) {
    buffer_ = buffer;
    return *this;
}

// Writes the same field as set_timestamp_us, so the later of the two calls wins. 5 ms is stored as
// 5000.
Builder& Builder::set_timestamp_ms(int64_t timestamp_ms) {
    timestamp_us_ = timestamp_ms * 1000;
    return *this;
}

Builder& Builder::set_timestamp_us(int64_t timestamp_us) {
    timestamp_us_ = timestamp_us;
    return *this;
}

Builder& Builder::set_rtp_timestamp(uint32_t rtp_timestamp) {
    rtp_timestamp_ = rtp_timestamp;
    return *this;
}

Builder& Builder::set_ntp_time_ms(int64_t ntp_time_ms) {
    ntp_time_ms_ = ntp_time_ms;
    return *this;
}

Builder& Builder::set_rotation(VideoRotation rotation) {
    rotation_ = rotation;
    return *this;
}

Builder& Builder::set_color_space(const std::optional<ColorSpace>& color_space) {
    color_space_ = color_space;
    return *this;
}

// Copies the color space, so the pointer need not outlive the call; null clears an earlier value.
Builder& Builder::set_color_space(const ColorSpace* color_space) {
    color_space_ = color_space ? std::optional<ColorSpace>(*color_space) : std::nullopt;
    return *this;
}

Builder& Builder::set_id(uint16_t id) {
    id_ = id;
    return *this;
}

// Leaves the builder unchanged, so it can build again; such frames share one buffer until another
// is set.
VideoFrame Builder::build() const {
    return VideoFrame(buffer_, timestamp_us_, rtp_timestamp_, ntp_time_ms_, rotation_, color_space_,
                      id_);
}

VideoFrame::VideoFrame(const scoped_refptr<VideoFrameBuffer>& buffer, int64_t timestamp_us,
                       uint32_t rtp_timestamp, int64_t ntp_time_ms, VideoRotation rotation,
                       const std::optional<ColorSpace>& color_space, uint16_t id)
    : buffer_(buffer),
      timestamp_us_(timestamp_us),
      rtp_timestamp_(rtp_timestamp),
      ntp_time_ms_(ntp_time_ms),
      rotation_(rotation),
      color_space_(color_space),
      id_(id) {}

int VideoFrame::width() const {
    return buffer_ ? buffer_->width() : 0;
}

int VideoFrame::height() const {
    return buffer_ ? buffer_->height() : 0;
}

// Each side is cast before multiplying, so a huge product wraps modulo 2^32 instead of overflowing
// a signed int. 640x480 gives 307200, and a frame without a buffer gives 0.
uint32_t VideoFrame::size() const {
    return static_cast<uint32_t>(width()) * static_cast<uint32_t>(height());
}

}  // namespace webrtc
