/*
 * Wraps the streaming converter in a fixed list of rate ratios and a caller-sized output buffer.
 * Reset checks the ratio, sets up the filter and warms it with silence; Push then converts block
 * by block, carrying filter state from one call to the next. When both rates are the same in whole
 * kHz, the converter is bypassed and samples are copied.
 */
#include "kit/audio/resampler.h"

#include <algorithm>
#include <numeric>
#include <utility>

namespace webrtc {
namespace {

// Input to output, in lowest terms. Direction matters: 11:16 is listed, 16:11 is not.
constexpr std::pair<int, int> kSupportedRatios[] = {
    {1, 1},  {1, 2},  {1, 3},  {1, 4},  {1, 6},  {1, 12}, {2, 1},  {3, 1},  {4, 1},
    {6, 1},  {12, 1}, {2, 3},  {3, 2},  {2, 11}, {4, 11}, {8, 11}, {11, 2}, {11, 4},
    {11, 8}, {11, 16}, {11, 32},
};

}  // namespace

Resampler::Resampler() = default;

Resampler::Resampler(int inFreq, int outFreq, size_t num_channels) {
    Reset(inFreq, outFreq, num_channels);
}

Resampler::~Resampler() = default;

// Rates are cut to whole kHz and reduced: 44100 to 32000 becomes 44:32, then 11:8, which is
// listed. Rates under 1000 Hz become 0 and are refused before the division.
bool Resampler::IsSupported(int inFreq, int outFreq, size_t num_channels) {
    const int in_khz = inFreq / 1000;
    const int out_khz = outFreq / 1000;
    if ((num_channels != 1 && num_channels != 2) || in_khz <= 0 || out_khz <= 0) return false;
    const int divisor = std::gcd(in_khz, out_khz);
    const std::pair<int, int> ratio{in_khz / divisor, out_khz / divisor};
    return std::find(std::begin(kSupportedRatios), std::end(kSupportedRatios), ratio) !=
           std::end(kSupportedRatios);
}

int Resampler::Reset(int inFreq, int outFreq, size_t num_channels) {
    in_khz_ = inFreq / 1000;
    out_khz_ = outFreq / 1000;
    channels_ = num_channels;
    ready_ = false;
    if (!IsSupported(inFreq, outFreq, num_channels)) return -1;
    if (in_khz_ != out_khz_) {
        // The ratio is that of the whole-kHz rates, as the supported list defines it.
        if (!converter_.Configure(in_khz_ * 1000, out_khz_ * 1000, channels_)) return -1;
        // One block of silence fills the filter, so that every later block comes out whole.
        std::vector<int16_t> silence(static_cast<size_t>(in_khz_) * 10 * channels_, 0);
        // Takes the warm-up output, which is discarded: Push clears the buffer before using it.
        scratch_.clear();
        if (converter_.Process(silence.data(), silence.size() / channels_, scratch_) < 0) {
            return -1;
        }
    }
    ready_ = true;
    return 0;
}

int Resampler::ResetIfNeeded(int inFreq, int outFreq, size_t num_channels) {
    // Testing ready_ too means a failed Reset is retried, even for the same format.
    if (ready_ && inFreq / 1000 == in_khz_ && outFreq / 1000 == out_khz_ &&
        num_channels == channels_) {
        return 0;
    }
    return Reset(inFreq, outFreq, num_channels);
}

int Resampler::Push(const int16_t* samplesIn, size_t lengthIn, int16_t* samplesOut,
                    size_t maxLen, size_t& outLen) {
    outLen = 0;
    // ready_ is tested first because channels_ may be 0 before a successful reset, and the modulo
    // would then divide by zero.
    if (!ready_ || lengthIn % channels_ != 0) return -1;
    // Rounded down to whole frames, so a stereo frame is never split: a maxLen of 481 gives 480.
    const size_t room = maxLen - maxLen % channels_;
    if (in_khz_ == out_khz_) {
        outLen = std::min(lengthIn, room);
        std::copy_n(samplesIn, outLen, samplesOut);
        return 0;
    }
    scratch_.clear();
    if (converter_.Process(samplesIn, lengthIn / channels_, scratch_) < 0) return -1;
    outLen = std::min(scratch_.size(), room);
    std::copy_n(scratch_.begin(), outLen, samplesOut);
    return 0;
}

}  // namespace webrtc
