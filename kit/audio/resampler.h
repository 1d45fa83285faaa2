// The fixed-ratio 16-bit resampler: one or two interleaved channels, and only the rate pairs
// whose ratio in whole kHz reduces to 1:1, 1:N or N:1 with N in {2, 3, 4, 6, 12}, or to one of
// 2:3, 3:2, 2:11, 4:11, 8:11, 11:2, 11:4, 11:8, 11:16, 11:32. Rates count in whole kHz
// (44100 Hz is 44 kHz), so 16000 -> 48000 works and 48000 -> 44100 (12:11) is refused.
//
//   Resampler resampler;
//   if (resampler.ResetIfNeeded(16000, 48000, 1) == 0) {
//       size_t written = 0;
//       resampler.Push(in, 160, out, 480, written);   // written == 480 once warmed up
//   }
#ifndef KIT_AUDIO_RESAMPLER_H_
#define KIT_AUDIO_RESAMPLER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/audio/sample_rate_converter.h"

namespace webrtc {

class Resampler {
public:
    Resampler();
    Resampler(int inFreq, int outFreq, size_t num_channels);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    // Whether the pair (in whole kHz) and the channel count are among the supported ones.
    static bool IsSupported(int inFreq, int outFreq, size_t num_channels);

    // Prepares for the pair and forgets the filter state. 0, or -1 when unsupported (then Push
    // fails until a successful reset).
    int Reset(int inFreq, int outFreq, size_t num_channels);
    // Resets only when the rates in whole kHz or the channel count differ from the last call.
    int ResetIfNeeded(int inFreq, int outFreq, size_t num_channels);

    // Converts `lengthIn` interleaved samples (all channels) into `samplesOut`, writing at most
    // `maxLen` samples; `outLen` gets the number written. What does not fit is dropped. -1 when
    // not prepared or when `lengthIn` is not a whole number of frames.
    int Push(const int16_t* samplesIn, size_t lengthIn, int16_t* samplesOut, size_t maxLen,
             size_t& outLen);

private:
    int in_khz_ = 0;
    int out_khz_ = 0;
    size_t channels_ = 0;
    bool ready_ = false;
    SampleRateConverter converter_;
    std::vector<int16_t> scratch_;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_RESAMPLER_H_
