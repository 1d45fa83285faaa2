// The engine's face towards an audio device module: the device hands it recorded audio and
// pulls playout audio from it, each in 10 ms blocks, on the device's own thread.
#ifndef KIT_AUDIO_AUDIO_TRANSPORT_H_
#define KIT_AUDIO_AUDIO_TRANSPORT_H_

#include <cstddef>
#include <cstdint>

namespace webrtc {

class AudioTransport {
public:
    // `nSamples` samples per channel of `nChannels` interleaved channels, `nBytesPerSample` bytes
    // per sample of all channels (2 x channels for 16-bit PCM). Returns 0, -1 on bad input.
    virtual int32_t RecordedDataIsAvailable(const void* audioSamples, size_t nSamples,
                                            size_t nBytesPerSample, size_t nChannels,
                                            uint32_t samplesPerSec, uint32_t totalDelayMS,
                                            int32_t clockDrift, uint32_t currentMicLevel,
                                            bool keyPressed, uint32_t& newMicLevel) = 0;

    // Fills `audioSamples` with `nSamples` samples per channel of mixed playout audio at
    // `samplesPerSec` and `nChannels`, sets nSamplesOut to the number written (all channels).
    // The elapsed and NTP times are written when the pointers are not null (-1 when unknown).
    virtual int32_t NeedMorePlayData(size_t nSamples, size_t nBytesPerSample, size_t nChannels,
                                     uint32_t samplesPerSec, void* audioSamples,
                                     size_t& nSamplesOut, int64_t* elapsed_time_ms,
                                     int64_t* ntp_time_ms) = 0;

protected:
    virtual ~AudioTransport() = default;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_AUDIO_TRANSPORT_H_
