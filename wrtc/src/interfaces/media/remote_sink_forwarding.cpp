/*
 * Builds the callbacks that link the raw sinks to the remote sinks without keeping the latter
 * alive.
 */
#include <wrtc/interfaces/media/remote_sink_forwarding.hpp>

#include <utility>

namespace wrtc::interfaces::media {

RawAudioSink::Callback forward_to(std::weak_ptr<RemoteAudioSink> sink) {
    return [sink = std::move(sink)](std::unique_ptr<models::AudioFrame> frame) {
        // The lock holds the sink for the length of the call; if it is already gone, the frame is
        // dropped.
        if (const std::shared_ptr<RemoteAudioSink> remote = sink.lock()) {
            remote->send_data(std::move(frame));
        }
    };
}

RawVideoSink::Callback forward_to(std::weak_ptr<RemoteVideoSink> sink) {
    return [sink = std::move(sink)](uint32_t ssrc, std::unique_ptr<webrtc::VideoFrame> frame) {
        if (const std::shared_ptr<RemoteVideoSink> remote = sink.lock()) {
            remote->send_frame(ssrc, std::move(frame));
        }
    };
}

}  // namespace wrtc::interfaces::media
