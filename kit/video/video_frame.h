/*
 * Ties a reference-counted pixel buffer to its timing, rotation, color space and id. A frame
 * starts in Builder::build() or as a copy of another frame, since the constructor is private.
 * Copies share pixels but own their other fields, so changing the time or rotation of one leaves
 * the other as it was.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "kit/base/ref_count.h"
#include "kit/video/color_space.h"
#include "kit/video/video_frame_buffer.h"
#include "kit/video/video_rotation.h"

namespace webrtc {

// One picture with its timing. Copying a frame shares its buffer.
class VideoFrame {
public:
    // Nested in the frame so that it can reach the private constructor. Fields that are not set
    // keep the defaults below, which include a null buffer.
    class Builder {
    public:
        Builder& set_video_frame_buffer(const scoped_refptr<VideoFrameBuffer>& buffer);
        Builder& set_timestamp_ms(int64_t timestamp_ms);
        Builder& set_timestamp_us(int64_t timestamp_us);
        Builder& set_rtp_timestamp(uint32_t rtp_timestamp);
        Builder& set_ntp_time_ms(int64_t ntp_time_ms);
        Builder& set_rotation(VideoRotation rotation);
        Builder& set_color_space(const std::optional<ColorSpace>& color_space);
        Builder& set_color_space(const ColorSpace* color_space);
        Builder& set_id(uint16_t id);
        VideoFrame build() const;

    private:
        scoped_refptr<VideoFrameBuffer> buffer_;
        int64_t timestamp_us_ = 0;
        uint32_t rtp_timestamp_ = 0;
        int64_t ntp_time_ms_ = 0;
        VideoRotation rotation_ = kVideoRotation_0;
        std::optional<ColorSpace> color_space_;
        uint16_t id_ = 0;
    };

    // Dimensions of the buffer as stored (before rotation); 0 without a buffer.
    int width() const;
    int height() const;
    // Number of pixels.
    uint32_t size() const;

    uint16_t id() const { return id_; }
    // The id has 16 bits, so a producer that counts upward returns to 0 after 65535.
    void set_id(uint16_t id) { id_ = id; }

    // Capture or render time. The field is carried unchanged, whatever unit a producer uses.
    int64_t timestamp_us() const { return timestamp_us_; }
    void set_timestamp_us(int64_t timestamp_us) { timestamp_us_ = timestamp_us; }
    // The result is in milliseconds only if the field holds microseconds. Division truncates
    // toward zero: 1999 gives 1 and -1999 gives -1.
    int64_t render_time_ms() const { return timestamp_us_ / 1000; }

    // RTP timestamps wrap at 32 bits, so a smaller value is not necessarily an earlier one.
    uint32_t rtp_timestamp() const { return rtp_timestamp_; }
    void set_rtp_timestamp(uint32_t rtp_timestamp) { rtp_timestamp_ = rtp_timestamp; }

    int64_t ntp_time_ms() const { return ntp_time_ms_; }
    void set_ntp_time_ms(int64_t ntp_time_ms) { ntp_time_ms_ = ntp_time_ms; }

    VideoRotation rotation() const { return rotation_; }
    // Changes only the tag; the pixels, width() and height() stay as stored.
    void set_rotation(VideoRotation rotation) { rotation_ = rotation; }

    // The reference points into this frame, so it must not outlive the frame, and it shows later
    // changes.
    const std::optional<ColorSpace>& color_space() const { return color_space_; }
    void set_color_space(const std::optional<ColorSpace>& color_space) {
        color_space_ = color_space;
    }

    // Returns a reference of its own, which keeps the pixels alive after the frame is gone. It is
    // null when the frame has no buffer.
    scoped_refptr<VideoFrameBuffer> video_frame_buffer() const { return buffer_; }
    void set_video_frame_buffer(const scoped_refptr<VideoFrameBuffer>& buffer) { buffer_ = buffer; }

private:
    VideoFrame(const scoped_refptr<VideoFrameBuffer>& buffer, int64_t timestamp_us,
               uint32_t rtp_timestamp, int64_t ntp_time_ms, VideoRotation rotation,
               const std::optional<ColorSpace>& color_space, uint16_t id);

    // These members have no defaults here because the constructor sets every one from the builder.
    scoped_refptr<VideoFrameBuffer> buffer_;
    int64_t timestamp_us_;
    uint32_t rtp_timestamp_;
    int64_t ntp_time_ms_;
    VideoRotation rotation_;
    std::optional<ColorSpace> color_space_;
    uint16_t id_;
};

}  // namespace webrtc
