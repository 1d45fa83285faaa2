#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <wrtc/interfaces/media/remote_video_sink.hpp>
#include <wrtc/models/frame.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "io/base_io.hpp"
#include "kit/video/video_frame.h"
#include "media/base_receiver.hpp"
#include "media/video_sink.hpp"

namespace sonorix::media {

// The playback sink of a video device: each decoded remote picture is scaled (box filter) to the
// configured size, keeping the picture's own width or height where the configured one is below
// 1, and handed on as one packed I420 buffer. Pictures are not counted.
class VideoReceiver final : public VideoSink, public BaseReceiver {
public:
    // (ssrc, the packed I420 picture, its frame data: the decoded frame's timestamp field as it
    // stands, its rotation, and the delivered width and height).
    using FrameCallback = std::function<void(uint32_t, io::FrameBuffer, wrtc::models::FrameData)>;

    VideoReceiver();
    ~VideoReceiver() override;

    void open() override;
    std::shared_ptr<wrtc::interfaces::media::RemoteVideoSink> remote_sink() const;
    // Replaces the function that receives every picture; it runs on the decoding thread with the
    // receiver lock held.
    void on_frame(const FrameCallback& callback);

private:
    void handle_frame(uint32_t ssrc, const webrtc::VideoFrame& frame);

    std::shared_ptr<wrtc::interfaces::media::RemoteVideoSink> remoteSink;
    wrtc::utils::synchronized_callback<void(uint32_t, io::FrameBuffer, wrtc::models::FrameData)>
        frameCallback;
};

} // namespace sonorix::media
