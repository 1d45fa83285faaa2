// Test helpers for audio: sine tones and what a test measures of audio that came back (its
// frequency by zero crossings, its level, its onsets).
#ifndef KIT_AUDIO_TESTING_TONE_H_
#define KIT_AUDIO_TESTING_TONE_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <complex>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

namespace webrtc::test {

// A sine of `frequency` Hz and `amplitude`, continuing across calls (phase kept).
class SineGenerator {
public:
    SineGenerator(double frequency, int sample_rate, double amplitude = 8000)
        : step_(2 * std::numbers::pi * frequency / sample_rate), amplitude_(amplitude) {}

    // `samples` samples per channel, the same on every channel.
    std::vector<int16_t> Next(size_t samples, size_t channels = 1) {
        std::vector<int16_t> out(samples * channels);
        for (size_t i = 0; i < samples; ++i) {
            const auto v = static_cast<int16_t>(std::lround(amplitude_ * std::sin(phase_)));
            phase_ += step_;
            for (size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
        }
        phase_ = std::fmod(phase_, 2 * std::numbers::pi);
        return out;
    }

private:
    double step_;
    double amplitude_;
    double phase_ = 0;
};

// A voice-like signal: a pitch gliding between 120 and 300 Hz with two harmonics and a
// syllable-rate envelope. Unlike a steady tone it keeps an encoder's voice detection busy.
class VoiceLikeGenerator {
public:
    explicit VoiceLikeGenerator(int sample_rate) : sample_rate_(sample_rate) {}

    std::vector<int16_t> Next(size_t samples, size_t channels = 1) {
        std::vector<int16_t> out(samples * channels);
        for (size_t i = 0; i < samples; ++i, ++t_) {
            const double seconds = static_cast<double>(t_) / sample_rate_;
            const double pitch = 210 + 90 * std::sin(2 * std::numbers::pi * 1.3 * seconds);
            const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 4 * seconds);
            phase_ += 2 * std::numbers::pi * pitch / sample_rate_;
            const auto v = static_cast<int16_t>(
                envelope * (6000 * std::sin(phase_) + 2500 * std::sin(3 * phase_)));
            for (size_t c = 0; c < channels; ++c) out[i * channels + c] = v;
        }
        return out;
    }

private:
    int sample_rate_;
    size_t t_ = 0;
    double phase_ = 0;
};

// One channel of interleaved audio.
inline std::vector<int16_t> Channel(std::span<const int16_t> audio, size_t channels,
                                    size_t channel) {
    std::vector<int16_t> out;
    for (size_t i = channel; i < audio.size(); i += channels) out.push_back(audio[i]);
    return out;
}

// The frequency of a tone from its rising zero crossings (interpolated between samples);
// nothing when there are fewer than three.
inline std::optional<double> EstimateFrequency(std::span<const int16_t> mono, int sample_rate) {
    std::optional<double> first, last;
    int crossings = 0;
    for (size_t i = 1; i < mono.size(); ++i) {
        if (mono[i - 1] < 0 && mono[i] >= 0) {
            const double at =
                static_cast<double>(i - 1) +
                static_cast<double>(-mono[i - 1]) / static_cast<double>(mono[i] - mono[i - 1]);
            if (!first) first = at;
            last = at;
            ++crossings;
        }
    }
    if (crossings < 3) return std::nullopt;
    return (crossings - 1) * sample_rate / (*last - *first);
}

// The strongest frequency of the audio in [low_hz, high_hz]: the peak of a Hann-windowed FFT
// (the first 2^n samples), refined between bins. Unlike zero crossings it holds when part of
// the audio is noise, such as loss concealment.
inline double DominantFrequency(std::span<const int16_t> mono, int sample_rate, double low_hz,
                                double high_hz) {
    size_t n = 1;
    while (n * 2 <= mono.size()) n *= 2;
    std::vector<std::complex<double>> x(n);
    for (size_t i = 0; i < n; ++i) {
        const double w = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1));
        x[i] = mono[i] * w;
    }
    // Iterative radix-2 FFT.
    for (size_t i = 1, j = 0; i < n; ++i) {
        size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(x[i], x[j]);
    }
    for (size_t length = 2; length <= n; length <<= 1) {
        const auto step = std::polar(1.0, -2 * std::numbers::pi / static_cast<double>(length));
        for (size_t i = 0; i < n; i += length) {
            std::complex<double> w = 1;
            for (size_t k = 0; k < length / 2; ++k, w *= step) {
                const auto u = x[i + k];
                const auto v = x[i + k + length / 2] * w;
                x[i + k] = u + v;
                x[i + k + length / 2] = u - v;
            }
        }
    }
    const double bin_hz = static_cast<double>(sample_rate) / n;
    const size_t low = std::max<size_t>(1, static_cast<size_t>(low_hz / bin_hz));
    const size_t high = std::min(n / 2 - 1, static_cast<size_t>(high_hz / bin_hz) + 1);
    size_t peak = low;
    for (size_t k = low; k <= high; ++k) {
        if (std::abs(x[k]) > std::abs(x[peak])) peak = k;
    }
    // Parabola through the log magnitudes of the peak and its neighbours.
    const double a = std::log(std::abs(x[peak - 1]) + 1e-9);
    const double b = std::log(std::abs(x[peak]) + 1e-9);
    const double c = std::log(std::abs(x[peak + 1]) + 1e-9);
    // Silence has no peak to refine (and 0/0 would make the answer NaN, which JSON cannot carry).
    const double curvature = a - 2 * b + c;
    const double offset = curvature == 0 ? 0 : 0.5 * (a - c) / curvature;
    return (static_cast<double>(peak) + offset) * bin_hz;
}

inline double Rms(std::span<const int16_t> samples) {
    if (samples.empty()) return 0;
    double sum = 0;
    for (int16_t s : samples) sum += static_cast<double>(s) * s;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// The largest step between neighbouring samples: a click or a jump shows as a step far above
// what a tone of the expected frequency and amplitude can make.
inline int MaxStep(std::span<const int16_t> mono) {
    int max_step = 0;
    for (size_t i = 1; i < mono.size(); ++i) {
        max_step = std::max(max_step, std::abs(mono[i] - mono[i - 1]));
    }
    return max_step;
}

}  // namespace webrtc::test

#endif  // KIT_AUDIO_TESTING_TONE_H_
