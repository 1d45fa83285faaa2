// Streaming sample-rate conversion of 16-bit interleaved PCM over libswresample, the common core
// of Resampler and RemixResampler. Filter state is kept between calls, so consecutive blocks
// join without clicks; the filter delays the signal by a few samples.
#ifndef KIT_AUDIO_SAMPLE_RATE_CONVERTER_H_
#define KIT_AUDIO_SAMPLE_RATE_CONVERTER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

struct SwrContext;

namespace webrtc {

class SampleRateConverter {
public:
    SampleRateConverter() = default;
    ~SampleRateConverter();
    SampleRateConverter(const SampleRateConverter&) = delete;
    SampleRateConverter& operator=(const SampleRateConverter&) = delete;

    // Prepares a conversion from `in_rate` to `out_rate` Hz for `channels` interleaved channels
    // and forgets the filter state. False (and unprepared) when the library refuses.
    bool Configure(int in_rate, int out_rate, size_t channels);
    bool configured() const { return context_ != nullptr; }

    // Converts `samples_per_channel` samples per channel and appends what the filter lets out
    // to `out`. Returns the samples per channel appended, or -1 when unprepared or on error.
    int Process(const int16_t* in, size_t samples_per_channel, std::vector<int16_t>& out);

private:
    void Free();

    SwrContext* context_ = nullptr;
    int in_rate_ = 0;
    int out_rate_ = 0;
    size_t channels_ = 0;
};

}  // namespace webrtc

#endif  // KIT_AUDIO_SAMPLE_RATE_CONVERTER_H_
