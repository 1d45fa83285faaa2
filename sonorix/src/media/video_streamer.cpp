/*
 * Checks raw I420 pictures against their size and feeds them to the video source that also makes
 * the tracks. send_data and frame_bytes both take the size from resolve_size, so a buffer of the
 * length frame_bytes reports passes send_data's length check while the configuration stays the
 * same.
 */
#include "media/video_streamer.hpp"

#include <optional>

#include <wrtc/models/i420_image_data.hpp>

namespace sonorix::media {

namespace {
// A configured extent below 1 gives no fallback.
uint16_t configured_extent(int16_t extent) {
    return extent < 1 ? 0 : static_cast<uint16_t>(extent);
}
} // namespace

VideoStreamer::VideoStreamer() = default;
VideoStreamer::~VideoStreamer() = default;

webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface> VideoStreamer::create_track() {
    return source.create_track();
}

wrtc::models::FrameData VideoStreamer::resolve_size(wrtc::models::FrameData frameData) const {
    if (frameData.width != 0 && frameData.height != 0) {
        return frameData;
    }
    // Both sides are filled within one read, so they come from the same configuration. Frame data
    // of 0x480 under a configured 640x360 becomes 640x480.
    config.read([&frameData](const std::optional<VideoDescription>& c) {
        if (frameData.width == 0) {
            frameData.width = c ? configured_extent(c->width) : 0;
        }
        if (frameData.height == 0) {
            frameData.height = c ? configured_extent(c->height) : 0;
        }
    });
    return frameData;
}

uint64_t VideoStreamer::frame_bytes(const wrtc::models::FrameData& frameData) const {
    const auto sized = resolve_size(frameData);
    if (sized.width == 0 || sized.height == 0) {
        return 0;
    }
    return wrtc::models::I420ImageData::frame_size(sized.width, sized.height);
}

void VideoStreamer::send_data(const uint8_t* data, uint64_t size,
                              wrtc::models::FrameData frameData) {
    // Counting comes before the checks, so a dropped frame still advances the count.
    ++frames;
    const auto sized = resolve_size(frameData);
    // The length has to match exactly: a 640x480 picture takes 460,800 bytes, and a longer buffer
    // is dropped just as a shorter one is.
    if (data == nullptr || size == 0 || sized.width == 0 || sized.height == 0 ||
        size != wrtc::models::I420ImageData::frame_size(sized.width, sized.height)) {
        return;
    }
    source.on_frame(wrtc::models::I420ImageData(sized.width, sized.height, data, size), sized);
}

void VideoStreamer::restart_timeline() {
    source.restart_timeline();
}

} // namespace sonorix::media
