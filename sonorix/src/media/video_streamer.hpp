#pragma once

#include <wrtc/interfaces/media/rtc_video_source.hpp>

#include "media/base_streamer.hpp"
#include "media/video_sink.hpp"

namespace sonorix::media {

// The capture sink of a video device: I420 pictures into a kit video source, and the kit video
// tracks on that source.
class VideoStreamer final : public VideoSink, public BaseStreamer {
public:
    VideoStreamer();
    ~VideoStreamer() override;

    webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface> create_track() override;
    // Counts the frame, then sends it as a picture of the frame data's size (the configured one
    // where the frame data gives 0), stamped with the frame data's time and rotation. A frame
    // without a size, without bytes or of another length than that picture is dropped.
    void send_data(const uint8_t* data, uint64_t size, wrtc::models::FrameData frameData) override;
    // The I420 bytes of that picture size.
    uint64_t frame_bytes(const wrtc::models::FrameData& frameData) const override;
    // The frame data's width and height, each falling back to the configured one when 0 (0
    // without a configuration).
    wrtc::models::FrameData resolve_size(wrtc::models::FrameData frameData) const;
    // The frames that follow come from another source: their stamps, on whatever clock that
    // source keeps, start a time line of their own on the sender's clock.
    void restart_timeline();

private:
    wrtc::interfaces::media::RTCVideoSource source;
};

} // namespace sonorix::media
