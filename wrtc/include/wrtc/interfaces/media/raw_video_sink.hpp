// The kit-facing end of one incoming video channel: the kit's receive channel hands it each
// decoded picture of its SSRC, and it passes a copy of the frame on, tagged with that SSRC (the
// copy shares the picture's buffer, no pixels are copied).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "kit/video/video_frame.h"
#include "kit/video/video_sink_interface.h"

namespace wrtc::interfaces::media {

class RawVideoSink final : public webrtc::VideoSinkInterface<webrtc::VideoFrame> {
public:
    using Callback = std::function<void(uint32_t, std::unique_ptr<webrtc::VideoFrame>)>;

    RawVideoSink() = default;
    ~RawVideoSink() override = default;

    // Set before the sink is registered with the kit, or after it is unregistered.
    void set_remote_video_sink(uint32_t ssrc, Callback callback);

    // A frame is dropped while no callback is set.
    void OnFrame(const webrtc::VideoFrame& frame) override;

private:
    Callback callback;
    uint32_t ssrc = 0;
};

}  // namespace wrtc::interfaces::media
