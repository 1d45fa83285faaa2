/*
 * Changes the length of interleaved 16-bit audio without changing its pitch, by cutting out or
 * repeating a stretch of `lag` frames. BestLag finds a lag at which the opening of the audio
 * resembles what follows, and Shorten and Lengthen take that lag and hide the joint with
 * CrossFade. Lags count frames, while span sizes and returned lengths count samples of all
 * channels.
 */
#include "kit/audio/time_stretch.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "kit/base/checks.h"

namespace webrtc {
namespace {

// 5 ms of overlap; the lag search runs at about 12 kHz.
constexpr int kOverlapMs = 5;
constexpr int kSearchRateHz = 12000;
// Matches within this much of the best count as equally good.
constexpr double kNearBest = 0.05;
// Below this mean square a stretch is silence and any lag will do.
constexpr double kSilenceEnergy = 4.0;

}  // namespace

// At 48000 Hz the overlap is 240 frames and the decimation 4. At 8000 Hz the division gives 0,
// which max raises to 1. A rate below 1000 Hz gives no overlap and fails the check.
TimeStretch::TimeStretch(int sample_rate_hz, size_t channels)
    : channels_(channels),
      overlap_(static_cast<size_t>(sample_rate_hz / 1000 * kOverlapMs)),
      decimation_(static_cast<size_t>(std::max(1, sample_rate_hz / kSearchRateHz))) {
    RTC_CHECK(channels_ > 0 && overlap_ > 0);
}

// Normalized cross-correlation of the first `length` samples with those `lag` later, from -1 to 1
// whatever the loudness. `mono` must hold lag + length samples.
double TimeStretch::Correlation(std::span<const int16_t> mono, size_t lag, size_t length) const {
    double cross = 0, energy_a = 0, energy_b = 0;
    for (size_t i = 0; i < length; ++i) {
        const double a = mono[i];
        const double b = mono[i + lag];
        cross += a * b;
        energy_a += a * a;
        energy_b += b * b;
    }
    const double norm = std::sqrt(energy_a * energy_b);
    if (energy_a / length < kSilenceEnergy || energy_b / length < kSilenceEnergy) return 1.0;
    return norm > 0 ? cross / norm : 0.0;
}

// Prefers the longest lag that scores near the best, so one splice changes the length as much as
// possible. Only the first max_lag + overlap_ frames are read, for example 720 + 240 = 960.
size_t TimeStretch::BestLag(std::span<const int16_t> audio, size_t min_lag,
                            size_t max_lag) const {
    RTC_CHECK(min_lag > 0 && min_lag <= max_lag &&
              (max_lag + overlap_) * channels_ <= audio.size());
    // Mono, averaged over `decimation_` samples: enough to find the period, far cheaper.
    const size_t frames = (max_lag + overlap_) / decimation_;
    std::vector<int16_t> mono(frames);
    for (size_t i = 0; i < frames; ++i) {
        int32_t sum = 0;
        for (size_t k = 0; k < decimation_; ++k) {
            for (size_t c = 0; c < channels_; ++c) {
                sum += audio[((i * decimation_) + k) * channels_ + c];
            }
        }
        // The divisor is made signed first; dividing by a size_t would turn a negative sum into a
        // huge unsigned value.
        mono[i] = static_cast<int16_t>(sum / static_cast<int32_t>(decimation_ * channels_));
    }
    const size_t length = overlap_ / decimation_;
    const size_t first = std::max<size_t>(1, min_lag / decimation_);
    const size_t last = std::max(first, max_lag / decimation_);
    // -2 lies below any correlation, so a lag without a score cannot pass for a match.
    std::vector<double> scores(last + 1, -2.0);
    double best = -2.0;
    for (size_t lag = first; lag <= last && lag + length <= frames; ++lag) {
        scores[lag] = Correlation(mono, lag, length);
        best = std::max(best, scores[lag]);
    }
    size_t chosen = first;
    // Runs from last down to first; comparing before the decrement keeps the unsigned lag from
    // wrapping.
    for (size_t lag = last + 1; lag-- > first;) {
        if (scores[lag] >= best - kNearBest) {
            chosen = lag;
            break;
        }
    }
    if (decimation_ == 1) return std::clamp(chosen, min_lag, max_lag);

    // Refine at the full rate around the coarse lag.
    std::vector<int16_t> full(max_lag + overlap_);
    for (size_t i = 0; i < full.size(); ++i) {
        int32_t sum = 0;
        for (size_t c = 0; c < channels_; ++c) sum += audio[i * channels_ + c];
        full[i] = static_cast<int16_t>(sum / static_cast<int32_t>(channels_));
    }
    const size_t center = chosen * decimation_;
    // One coarse step to either side: with a decimation of 4, a coarse lag of 163 means 652, and
    // 648 to 656 are tried. The condition keeps the subtraction from wrapping and the lag above 0.
    const size_t low = std::max(min_lag, center > decimation_ ? center - decimation_ : 1);
    const size_t high = std::min(max_lag, center + decimation_);
    size_t refined = std::clamp(center, min_lag, max_lag);
    double refined_score = -2.0;
    for (size_t lag = low; lag <= high; ++lag) {
        const double score = Correlation(full, lag, overlap_);
        // On equal scores the longer lag wins, as in the coarse search.
        if (score >= refined_score) {
            refined_score = score;
            refined = lag;
        }
    }
    return refined;
}

// The weights sum to 1, so the result stays within 16 bits. Over 240 frames the weight of `to`
// rises from 0.5/240 to 239.5/240.
void CrossFade(std::span<const int16_t> from, std::span<const int16_t> to, size_t channels,
               std::span<int16_t> out) {
    const size_t frames = std::min({from.size(), to.size(), out.size()}) / channels;
    for (size_t i = 0; i < frames; ++i) {
        const double w = (static_cast<double>(i) + 0.5) / static_cast<double>(frames);
        for (size_t c = 0; c < channels; ++c) {
            const size_t k = i * channels + c;
            out[k] = static_cast<int16_t>(std::lround(from[k] * (1.0 - w) + to[k] * w));
        }
    }
}

// Works in place and leaves old samples behind the returned length. With 2400 mono samples, lag
// 654 and overlap 240, the opening fades into samples 654 to 893, the 1506 samples from 894 on
// move up to 240, and 1746 is returned.
size_t TimeStretch::Shorten(std::span<int16_t> audio, size_t lag) const {
    const size_t span = overlap_ * channels_;
    RTC_CHECK((lag + overlap_) * channels_ <= audio.size());
    std::vector<int16_t> faded(span);
    CrossFade(audio.subspan(0, span), audio.subspan(lag * channels_, span), channels_, faded);
    std::copy(faded.begin(), faded.end(), audio.begin());
    const auto tail = audio.subspan((lag + overlap_) * channels_);
    std::copy(tail.begin(), tail.end(), audio.begin() + static_cast<ptrdiff_t>(span));
    return audio.size() - lag * channels_;
}

// Plays the first `lag` frames, fades from what follows them back to the opening, then continues
// after the opening's overlap: 2400 mono samples and lag 654 give 3054. `out` must be separate
// storage, because `audio` is still read after `out` is written.
size_t TimeStretch::Lengthen(std::span<const int16_t> audio, size_t lag,
                             std::span<int16_t> out) const {
    const size_t span = overlap_ * channels_;
    const size_t head = lag * channels_;
    RTC_CHECK(head + span <= audio.size() && out.size() >= audio.size() + head);
    std::copy_n(audio.begin(), head, out.begin());
    CrossFade(audio.subspan(head, span), audio.subspan(0, span), channels_, out.subspan(head, span));
    std::copy(audio.begin() + static_cast<ptrdiff_t>(span), audio.end(),
              out.begin() + static_cast<ptrdiff_t>(head + span));
    return audio.size() + head;
}

}  // namespace webrtc
