// One push of local PCM into a local audio source. Borrows its data; never owns it.
#pragma once

#include <cstdint>

namespace wrtc::models {

struct RTCOnDataEvent {
    static constexpr int32_t kDefaultSampleRate = 48000;
    static constexpr uint8_t kDefaultBitsPerSample = 16;
    static constexpr uint8_t kDefaultChannelCount = 1;

    const uint8_t* audioData = nullptr;
    // Samples per channel.
    uint16_t numberOfFrames = 0;
    int32_t sampleRate = kDefaultSampleRate;
    uint8_t bitsPerSample = kDefaultBitsPerSample;
    uint8_t channelCount = kDefaultChannelCount;

    RTCOnDataEvent(const uint8_t* data, uint16_t numberOfFrames)
        : audioData(data), numberOfFrames(numberOfFrames) {}
    RTCOnDataEvent(const RTCOnDataEvent&) = default;
    RTCOnDataEvent& operator=(const RTCOnDataEvent&) = default;
    ~RTCOnDataEvent() { audioData = nullptr; }
};

}  // namespace wrtc::models
