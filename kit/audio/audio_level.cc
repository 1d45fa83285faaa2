/*
 * Both meters carry state between calls. RmsLevel adds up squares until Average reads and clears
 * them, while AudioLevel holds a running peak and publishes it on every tenth frame, so its level
 * stays 0 for the first nine.
 */
#include "kit/audio/audio_level.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace webrtc {
namespace {

constexpr double kMaxSquaredLevel = 32768.0 * 32768.0;

}  // namespace

void RmsLevel::Analyze(std::span<const int16_t> samples) {
    double sum = 0;
    for (int16_t s : samples) sum += static_cast<double>(s) * s;
    sum_square_ += sum;
    count_ += samples.size();
}

void RmsLevel::AnalyzeMuted(size_t samples) { count_ += samples; }

int RmsLevel::Average() {
    int level = kMinLevelDb;
    if (count_ > 0 && sum_square_ > 0) {
        // Samples of 16384 give a mean square of 0.25, about -6 dB, so the level is 6.
        const double mean_square = sum_square_ / static_cast<double>(count_) / kMaxSquaredLevel;
        const double db = 10.0 * std::log10(mean_square);
        level = std::clamp(static_cast<int>(std::lround(-db)), 0, kMinLevelDb);
    }
    sum_square_ = 0;
    count_ = 0;
    return level;
}

void AudioLevel::ComputeLevel(std::span<const int16_t> samples, double duration_seconds) {
    int peak = 0;
    for (int16_t s : samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
    // The magnitude of -32768 is 32768, one above the reported range, hence the cap.
    peak_ = std::max(peak_, std::min(peak, 32767));
    if (++frames_ >= kUpdateFrames) {
        level_ = peak_;
        peak_ = 0;
        frames_ = 0;
    }
    // Energy uses the last published level, not this frame's peak: 16384 held for 10 ms adds about
    // 0.0025.
    const double normalized = static_cast<double>(level_) / 32767.0;
    total_energy_ += normalized * normalized * duration_seconds;
    total_duration_ += duration_seconds;
}

}  // namespace webrtc
