// The kit video source under every local video track of one video streamer: each pushed frame
// goes to all the sinks registered through its tracks.
#pragma once

#include <optional>

#include "kit/pc/adapted_video_track_source.h"
#include "kit/video/video_frame.h"

namespace wrtc::interfaces::media::tracks {

// Made only as a kit ref-counted object (webrtc::make_ref_counted).
class VideoTrackSource : public webrtc::AdaptedVideoTrackSource {
public:
    SourceState state() const override { return kLive; }
    bool remote() const override { return false; }
    bool is_screencast() const override { return isScreencast; }
    std::optional<bool> needs_denoising() const override { return needsDenoising; }

    void push_frame(const webrtc::VideoFrame& frame);

protected:
    VideoTrackSource(bool isScreencast, std::optional<bool> needsDenoising);
    ~VideoTrackSource() override;

private:
    const bool isScreencast;
    const std::optional<bool> needsDenoising;
};

}  // namespace wrtc::interfaces::media::tracks
