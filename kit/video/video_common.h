#pragma once

#include <cstddef>

namespace webrtc {

enum class VideoType {
    kUnknown,
    kI420,
};

// Bytes of a tightly packed picture of that type; 0 for an unknown type or a size that is not
// positive. Computed in size_t, so large dimensions cannot overflow.
size_t CalcBufferSize(VideoType type, int width, int height);

}  // namespace webrtc
