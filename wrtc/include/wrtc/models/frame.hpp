// A media frame handed to the script, with its metadata.
#pragma once

#include <cstdint>
#include <vector>

#include "kit/video/video_rotation.h"

namespace wrtc::models {

struct FrameData {
    int64_t absoluteCaptureTimestampMs = 0;
    webrtc::VideoRotation rotation = webrtc::kVideoRotation_0;
    uint16_t width = 0;
    uint16_t height = 0;

    FrameData() = default;
    FrameData(int64_t absoluteCaptureTimestampMs, webrtc::VideoRotation rotation, uint16_t width,
              uint16_t height)
        : absoluteCaptureTimestampMs(absoluteCaptureTimestampMs),
          rotation(rotation),
          width(width),
          height(height) {}

    // Equality includes the capture time, so two frames of the same size and rotation taken 33 ms
    // apart compare unequal.
    bool operator==(const FrameData&) const = default;
};

struct Frame {
    int64_t ssrc = 0;
    std::vector<uint8_t> data;
    FrameData frameData;

    // Takes the bytes by value and moves them in, so the frame owns its data; a caller that passes
    // an lvalue pays for one copy, an rvalue for none.
    Frame(int64_t ssrc, std::vector<uint8_t> data, FrameData frameData)
        : ssrc(ssrc), data(std::move(data)), frameData(frameData) {}
};

}  // namespace wrtc::models
