// Pitch-synchronous shortening and lengthening of decoded audio (overlap-add at the best
// matching lag), which lets a jitter buffer move its delay without audible jumps: a voiced
// stretch loses or repeats whole pitch periods, a noisy one is cross-faded.
#ifndef KIT_AUDIO_TIME_STRETCH_H_
#define KIT_AUDIO_TIME_STRETCH_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace webrtc {

class TimeStretch {
public:
    TimeStretch(int sample_rate_hz, size_t channels);

    // Samples per channel of the cross-fade; a stretch needs that much beyond its lag.
    size_t overlap() const { return overlap_; }

    // The lag (samples per channel, min_lag..max_lag) at which the audio best repeats itself
    // from its start; the larger lag wins among near-equal matches. `audio` must hold at least
    // max_lag + overlap() samples per channel.
    size_t BestLag(std::span<const int16_t> audio, size_t min_lag, size_t max_lag) const;

    // Removes `lag` samples per channel near the start of `audio` (in place, the first
    // `lag` + overlap() samples cross-faded into overlap()); returns the new length (all
    // channels).
    size_t Shorten(std::span<int16_t> audio, size_t lag) const;
    // Repeats the first `lag` samples per channel: writes the lengthened audio to `out`, which
    // must hold audio.size() + lag x channels samples; returns its length.
    size_t Lengthen(std::span<const int16_t> audio, size_t lag, std::span<int16_t> out) const;

private:
    double Correlation(std::span<const int16_t> mono, size_t lag, size_t length) const;

    const size_t channels_;
    const size_t overlap_;
    const size_t decimation_;
};

// Cross-fades `from` into `to` over their common length, into `out` (all interleaved).
void CrossFade(std::span<const int16_t> from, std::span<const int16_t> to, size_t channels,
               std::span<int16_t> out);

}  // namespace webrtc

#endif  // KIT_AUDIO_TIME_STRETCH_H_
