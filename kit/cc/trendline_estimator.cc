/*
 * Adds up the delay change between packet groups and reads the path's state from the slope of the
 * smoothed sum over the last window. Update feeds Detect, which compares the scaled slope with the
 * threshold and only then lets UpdateThreshold move it, so a verdict rests on the threshold left
 * by earlier groups.
 */
#include "kit/cc/trendline_estimator.h"

#include <algorithm>
#include <cmath>

namespace webrtc {
namespace {

// Least-squares slope of y over x; none when all x are equal.
std::optional<double> LinearFitSlope(const std::deque<std::pair<double, double>>& points) {
    double sum_x = 0, sum_y = 0;
    for (const auto& [x, y] : points) {
        sum_x += x;
        sum_y += y;
    }
    // The caller must pass at least one point, or this divides by zero; Update fits only a full
    // window.
    const double mean_x = sum_x / static_cast<double>(points.size());
    const double mean_y = sum_y / static_cast<double>(points.size());
    double numerator = 0, denominator = 0;
    for (const auto& [x, y] : points) {
        numerator += (x - mean_x) * (y - mean_y);
        denominator += (x - mean_x) * (x - mean_x);
    }
    if (denominator == 0) return std::nullopt;
    return numerator / denominator;
}

}  // namespace

void TrendlineEstimator::Update(TimeDelta arrival_delta, TimeDelta send_delta,
                                Timestamp arrival_time, bool calculated_deltas) {
    if (!calculated_deltas) return;
    // Positive when the queue grew: groups sent 5 ms apart that arrive 8 ms apart add 3 ms.
    const double delta_ms = (arrival_delta - send_delta).ms_double();
    num_of_deltas_ = std::min(num_of_deltas_ + 1, kDeltaCounterMax);
    if (!first_arrival_) first_arrival_ = arrival_time;

    accumulated_delay_ms_ += delta_ms;
    smoothed_delay_ms_ = kSmoothingCoefficient * smoothed_delay_ms_ +
                         (1 - kSmoothingCoefficient) * accumulated_delay_ms_;
    delay_history_.emplace_back((arrival_time - *first_arrival_).ms_double(), smoothed_delay_ms_);
    if (delay_history_.size() > kWindowSize) delay_history_.pop_front();

    // Until the window is full the trend stays at its initial 0, so the first 19 deltas leave the
    // state normal.
    double trend = prev_trend_;
    if (delay_history_.size() == kWindowSize) {
        // Zero trend: the queue neither grows nor drains.
        trend = LinearFitSlope(delay_history_).value_or(trend);
    }
    Detect(trend, send_delta.ms_double(), arrival_time);
}

void TrendlineEstimator::Detect(double trend, double send_delta_ms, Timestamp now) {
    if (num_of_deltas_ < 2) {
        hypothesis_ = BandwidthUsage::kNormal;
        return;
    }
    // A slope of 0.1 gives 8 after 20 deltas and 24 from 60 on, so an early slope must be steeper
    // to cross the threshold.
    const double modified_trend = std::min(num_of_deltas_, kMinNumDeltas) * trend * kThresholdGain;
    prev_modified_trend_ = modified_trend;
    if (modified_trend > threshold_ms_) {
        if (time_over_using_ms_ < 0) {
            // Assume the overuse began halfway between the two groups.
            time_over_using_ms_ = send_delta_ms / 2;
        } else {
            time_over_using_ms_ += send_delta_ms;
        }
        ++overuse_counter_;
        // With groups sent 8 ms apart the time reads 4, then 12, so the second group in a row
        // reports overuse unless the slope has fallen. Until then the earlier state stands.
        if (time_over_using_ms_ > kOverusingTimeThreshold.ms_double() && overuse_counter_ > 1 &&
            trend >= prev_trend_) {
            time_over_using_ms_ = 0;
            overuse_counter_ = 0;
            hypothesis_ = BandwidthUsage::kOverusing;
        }
    } else if (modified_trend < -threshold_ms_) {
        time_over_using_ms_ = -1;
        overuse_counter_ = 0;
        hypothesis_ = BandwidthUsage::kUnderusing;
    } else {
        time_over_using_ms_ = -1;
        overuse_counter_ = 0;
        hypothesis_ = BandwidthUsage::kNormal;
    }
    prev_trend_ = trend;
    UpdateThreshold(modified_trend, now);
}

void TrendlineEstimator::UpdateThreshold(double modified_trend, Timestamp now) {
    if (!last_threshold_update_) last_threshold_update_ = now;
    const double magnitude = std::fabs(modified_trend);
    if (magnitude > threshold_ms_ + kMaxAdaptOffsetMs) {
        // The clock moves even though the threshold does not, so the time spent in a spike is not
        // charged to the next adaptation.
        last_threshold_update_ = now;
        return;
    }
    const double k = magnitude < threshold_ms_ ? kDown : kUp;
    // A first call or a clock step backwards counts as 0 ms, and a long silence as 100 ms.
    const double elapsed_ms = std::clamp((now - *last_threshold_update_).ms_double(), 0.0, 100.0);
    threshold_ms_ += k * (magnitude - threshold_ms_) * elapsed_ms;
    threshold_ms_ = std::clamp(threshold_ms_, kMinThresholdMs, kMaxThresholdMs);
    last_threshold_update_ = now;
}

}  // namespace webrtc
