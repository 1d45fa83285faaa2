/*
 * Hands each video frame with its SSRC to a callback, as a copy that shares the reference-counted
 * pixel buffer.
 */
#include <wrtc/interfaces/media/raw_video_sink.hpp>

#include <utility>

namespace wrtc::interfaces::media {

void RawVideoSink::set_remote_video_sink(uint32_t ssrc, Callback callback) {
    this->ssrc = ssrc;
    this->callback = std::move(callback);
}

void RawVideoSink::OnFrame(const webrtc::VideoFrame& frame) {
    if (!callback) return;
    callback(ssrc, std::make_unique<webrtc::VideoFrame>(frame));
}

}  // namespace wrtc::interfaces::media
