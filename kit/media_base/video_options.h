// What a local video source asks of the engine beyond the negotiated parameters. An absent
// field leaves the engine's own choice in place.
#pragma once

#include <optional>

namespace webrtc {

struct VideoOptions {
    // Screen content: two layers at full size (a slow sharp one and a fluent one) where a
    // camera gets layers of falling size.
    std::optional<bool> is_screencast;

    bool operator==(const VideoOptions&) const = default;
};

}  // namespace webrtc
