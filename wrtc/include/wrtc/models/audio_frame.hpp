// One block of decoded PCM of one remote source, lent to the receiver for the duration of a
// callback.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wrtc::models {

struct AudioFrame {
    uint32_t ssrc = 0;
    // Interleaved samples, borrowed: valid only during the callback that receives the frame.
    const int16_t* data = nullptr;
    // Samples per channel x channels x 2.
    size_t size = 0;
    uint32_t sampleRate = 0;
    size_t channels = 0;

    explicit AudioFrame(uint32_t ssrc) : ssrc(ssrc) {}
};

}  // namespace wrtc::models
