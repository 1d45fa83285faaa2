/*
 * Tells key frames from delta frames, with zero for an empty one.
 */
#pragma once

namespace webrtc {

enum class VideoFrameType {
    kEmptyFrame = 0,
    kVideoFrameKey = 3,
    kVideoFrameDelta = 4,
};

}  // namespace webrtc
