#pragma once

namespace webrtc {

// The kind of media a channel, track or part carries.
enum class MediaType {
    AUDIO = 0,
    VIDEO = 1,
    DATA = 2,
    ANY = 3,
};

}  // namespace webrtc
