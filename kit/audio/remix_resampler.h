// Converts a stream of short PCM blocks (normally 10 ms) from any rate and channel count to a
// fixed rate with one or two channels: the engine's own converter (capture to the encoder,
// mix to the device). Every call returns exactly the samples its input is worth at the output
// rate, so 10 ms in gives 10 ms out; the filter's few samples of delay are taken up front.
//
//   RemixResampler converter;
//   AudioFrame out;
//   converter.Convert(frame_44k_6ch, 48000, 2, &out);   // 480 stereo samples
//
// Channels: more than two are mixed down (mono: the mean of all channels; stereo: the mean of
// the even-numbered channels on the left and of the odd-numbered on the right), mono is copied
// to both sides, stereo to mono is (left + right) / 2.
#ifndef KIT_AUDIO_REMIX_RESAMPLER_H_
#define KIT_AUDIO_REMIX_RESAMPLER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/audio/audio_frame.h"
#include "kit/audio/sample_rate_converter.h"

namespace webrtc {

class RemixResampler {
public:
    static constexpr size_t kMaxOutputChannels = 2;

    // `in` holds `samples_per_channel` x `in_channels` interleaved samples. Writes the converted
    // block to `out` (at most `out_capacity` samples in all) and returns its samples per
    // channel, or -1 for an unsupported format (rates 1 to 384000 Hz, 1 to 8 channels in, 1 or 2
    // out) or a block too large for `out`. A change of format restarts the filter.
    int Convert(const int16_t* in, size_t samples_per_channel, int in_rate, size_t in_channels,
                int out_rate, size_t out_channels, int16_t* out, size_t out_capacity);

    // The same for frames; `out` gets the output format and the input's timestamp.
    bool Convert(const AudioFrame& in, int out_rate, size_t out_channels, AudioFrame* out);

private:
    bool Prepare(int in_rate, int out_rate, size_t channels);

    int in_rate_ = 0;
    int out_rate_ = 0;
    size_t channels_ = 0;
    bool ready_ = false;
    // Input samples since the format was set, and output samples handed out: their ratio keeps
    // the output count exact over any block sizes.
    uint64_t in_total_ = 0;
    uint64_t out_total_ = 0;
    SampleRateConverter converter_;
    std::vector<int16_t> remixed_;
    std::vector<int16_t> pending_;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_REMIX_RESAMPLER_H_
