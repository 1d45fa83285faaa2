/*
 * Passes remote video frames straight on to a callback, on the calling thread, giving up ownership
 * of each.
 */
#include <wrtc/interfaces/media/remote_video_sink.hpp>

#include <utility>

namespace wrtc::interfaces::media {

RemoteVideoSink::RemoteVideoSink(const Callback& callback) : callback(callback) {}

void RemoteVideoSink::send_frame(uint32_t ssrc, std::unique_ptr<webrtc::VideoFrame> frame) const {
    callback(ssrc, std::move(frame));
}

}  // namespace wrtc::interfaces::media
