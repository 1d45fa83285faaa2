// Where decoded remote video of one kind (camera or screen) meets the video receiver. It passes
// each frame straight to the receiver's callback; it takes no lock, so the callback is entered
// concurrently from the decoding threads of several channels and must be safe for that.
// Connections hold it by weak reference and drop frames once the receiver has released it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <wrtc/interfaces/media/remote_media_interface.hpp>

#include "kit/video/video_frame.h"

namespace wrtc::interfaces::media {

class RemoteVideoSink final : public RemoteMediaInterface,
                              public std::enable_shared_from_this<RemoteVideoSink> {
public:
    using Callback = std::function<void(uint32_t, std::unique_ptr<webrtc::VideoFrame>)>;

    explicit RemoteVideoSink(const Callback& callback);
    ~RemoteVideoSink() override = default;

    void send_frame(uint32_t ssrc, std::unique_ptr<webrtc::VideoFrame> frame) const;

private:
    Callback callback;
};

}  // namespace wrtc::interfaces::media
