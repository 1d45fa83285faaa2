#pragma once

#include <cstdint>

#include <wrtc/models/frame.hpp>

#include "kit/base/scoped_refptr.h"
#include "kit/pc/media_stream_interface.h"

namespace sonorix::media {

// A capture sink: it pushes local frames into a kit source and makes the kit tracks on it that
// connections send.
class BaseStreamer {
public:
    virtual ~BaseStreamer() = default;

    // One frame of exactly frame_bytes(frameData) bytes; other frames are counted and dropped.
    virtual void send_data(const uint8_t* data, uint64_t size,
                           wrtc::models::FrameData frameData) = 0;
    // A new kit track on the streamer's source at every call.
    virtual webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface> create_track() = 0;

    // The bytes one frame with this frame data must hold; 0 when no frame can be taken.
    virtual uint64_t frame_bytes(const wrtc::models::FrameData& frameData) const = 0;
};

} // namespace sonorix::media
