// Sits between the local video track and the outgoing video channels of one connection: the
// connection registers it as a sink of the track, and a channel registers its encoder input on
// it. It holds one sink at most; a second registration replaces the first. Wants are stored, not
// acted on.
//
// Everything, the call into the sink included, runs under the adapter's lock: once RemoveSink
// has returned the sink is not called again, and the sink must not call back into the adapter.
#pragma once

#include <mutex>
#include <optional>

#include "kit/video/video_frame.h"
#include "kit/video/video_sink_interface.h"
#include "kit/video/video_source_base.h"

namespace wrtc::interfaces::media {

class LocalVideoAdapter : public webrtc::VideoSinkInterface<webrtc::VideoFrame>,
                          public webrtc::VideoSourceBaseGuarded {
public:
    LocalVideoAdapter();
    ~LocalVideoAdapter() override;

    // Passed to the registered sink; dropped without one.
    void OnFrame(const webrtc::VideoFrame& frame) override;

    void AddOrUpdateSink(webrtc::VideoSinkInterface<webrtc::VideoFrame>* sink,
                         const webrtc::VideoSinkWants& wants) override;
    // Only the registered sink is removed; another one changes nothing.
    void RemoveSink(webrtc::VideoSinkInterface<webrtc::VideoFrame>* sink) override;

private:
    std::mutex mutex;
    webrtc::VideoSinkInterface<webrtc::VideoFrame>* sink = nullptr;
    // A sink is registered exactly while this holds a value.
    std::optional<webrtc::VideoSinkWants> wants;
};

}  // namespace wrtc::interfaces::media
