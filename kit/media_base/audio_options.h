// The audio processing a local audio source asks of the engine. Every field is optional: an
// absent one leaves the engine's own choice in place.
#pragma once

#include <optional>

namespace webrtc {

struct AudioOptions {
    std::optional<bool> echo_cancellation;
    std::optional<bool> auto_gain_control;
    std::optional<bool> noise_suppression;
    std::optional<bool> highpass_filter;
    std::optional<bool> audio_jitter_buffer_fast_accelerate;
    std::optional<int> audio_jitter_buffer_min_delay_ms;

    bool operator==(const AudioOptions&) const = default;
};

}  // namespace webrtc
