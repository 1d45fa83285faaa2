// Decides from the one-way delay gradient whether the path is overused: accumulates the queue
// growth between packet groups, smooths it, fits a line to the last window of (arrival time,
// smoothed delay) points, and compares the slope, scaled up, with a threshold that adapts to the
// delay's own variation (so that a competing TCP flow does not starve us).
#ifndef KIT_CC_TRENDLINE_ESTIMATOR_H_
#define KIT_CC_TRENDLINE_ESTIMATOR_H_

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"

namespace webrtc {

enum class BandwidthUsage { kNormal, kUnderusing, kOverusing };

class TrendlineEstimator {
public:
    static constexpr size_t kWindowSize = 20;
    static constexpr double kSmoothingCoefficient = 0.9;
    static constexpr double kThresholdGain = 4.0;
    // The slope is scaled by the number of deltas seen, up to this many.
    static constexpr int kMinNumDeltas = 60;
    static constexpr int kDeltaCounterMax = 1000;
    // Overuse must last this long, over two or more groups, to count.
    static constexpr TimeDelta kOverusingTimeThreshold = TimeDelta::Millis(10);
    static constexpr double kInitialThresholdMs = 12.5;
    static constexpr double kMinThresholdMs = 6;
    static constexpr double kMaxThresholdMs = 600;
    // How fast the threshold follows the trend: up slowly, down fast.
    static constexpr double kUp = 0.0087;
    static constexpr double kDown = 0.039;
    // Trends this far beyond the threshold are spikes the threshold does not adapt to.
    static constexpr double kMaxAdaptOffsetMs = 15;

    // One pair of groups; with `calculated_deltas` false only the clock moves on.
    void Update(TimeDelta arrival_delta, TimeDelta send_delta, Timestamp arrival_time,
                bool calculated_deltas);
    BandwidthUsage State() const { return hypothesis_; }
    double threshold_ms() const { return threshold_ms_; }
    double modified_trend() const { return prev_modified_trend_; }

private:
    void Detect(double trend, double send_delta_ms, Timestamp now);
    void UpdateThreshold(double modified_trend, Timestamp now);

    int num_of_deltas_ = 0;
    std::optional<Timestamp> first_arrival_;
    double accumulated_delay_ms_ = 0;
    double smoothed_delay_ms_ = 0;
    // (ms since the first arrival, smoothed delay in ms)
    std::deque<std::pair<double, double>> delay_history_;

    double threshold_ms_ = kInitialThresholdMs;
    double prev_modified_trend_ = 0;
    std::optional<Timestamp> last_threshold_update_;
    double time_over_using_ms_ = -1;
    int overuse_counter_ = 0;
    double prev_trend_ = 0;
    BandwidthUsage hypothesis_ = BandwidthUsage::kNormal;
};

}  // namespace webrtc

#endif  // KIT_CC_TRENDLINE_ESTIMATOR_H_
