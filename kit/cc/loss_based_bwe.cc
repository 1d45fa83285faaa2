/*
 * Turns packet loss counts into a send rate limit. OnPacketsLost gathers counts into a ratio, and
 * UpdateEstimate applies the latest ratio on each call until a newer one replaces it. While
 * limiting_ is false and loss is low, the estimate copies the reference; once loss sets limiting_,
 * it moves on its own until recovery catches up with the reference.
 */
#include "kit/cc/loss_based_bwe.h"

#include <algorithm>
#include <cmath>

namespace webrtc {

LossBasedBwe::LossBasedBwe(DataRate min, DataRate max, DataRate start)
    : min_(min), max_(max), estimate_(std::clamp(start, min, max)) {}

void LossBasedBwe::SetLimits(DataRate min, DataRate max) {
    min_ = min;
    max_ = std::max(min, max);
    estimate_ = std::clamp(estimate_, min_, max_);
}

void LossBasedBwe::SetStartBitrate(DataRate start) {
    estimate_ = std::clamp(start, min_, max_);
    loss_ratio_.reset();
    lost_pending_ = 0;
    expected_pending_ = 0;
    limiting_ = false;
    last_decrease_ = Timestamp::MinusInfinity();
}

void LossBasedBwe::OnPacketsLost(int64_t lost, int64_t expected) {
    if (expected <= 0) return;
    // Capping lost at expected keeps the ratio within 0..1. Reports of 12 and then 9 packets give
    // one ratio over 21.
    lost_pending_ += std::clamp<int64_t>(lost, 0, expected);
    expected_pending_ += expected;
    if (expected_pending_ < kMinPacketsPerLossRatio) return;
    loss_ratio_ = static_cast<double>(lost_pending_) / static_cast<double>(expected_pending_);
    lost_pending_ = 0;
    expected_pending_ = 0;
}

void LossBasedBwe::UpdateEstimate(Timestamp at_time, std::optional<DataRate> reference,
                                  TimeDelta rtt) {
    // The first call counts as no time passed and a gap of 10 s as 1 s, so one call cannot grow
    // the estimate by more than a second's worth.
    const double seconds = last_update_.IsFinite()
                               ? std::clamp((at_time - last_update_).seconds_double(), 0.0, 1.0)
                               : 0;
    last_update_ = at_time;
    const double loss = loss_ratio_.value_or(0);
    if (loss < kLowLossRatio) {
        if (limiting_ || !reference) {
            // Recovering from loss, or nothing else to follow: grow.
            estimate_ = estimate_ * std::pow(kIncreasePerSecond, seconds) + kMinIncrease * seconds;
        }
        if (reference && estimate_ >= *reference) limiting_ = false;
        if (!limiting_ && reference) estimate_ = *reference;
        estimate_ = std::clamp(estimate_, min_, max_);
        return;
    }
    if (!limiting_) {
        limiting_ = true;
        if (reference) estimate_ = std::min(estimate_, *reference);
    }
    // The first cut needs no wait, as last_decrease_ starts at minus infinity. At 20 % loss 1000
    // kbps becomes 900.
    if (loss > kHighLossRatio && at_time - last_decrease_ >= kDecreaseInterval + rtt) {
        estimate_ = estimate_ * (1 - loss / 2);
        last_decrease_ = at_time;
    }
    estimate_ = std::clamp(estimate_, min_, max_);
}

}  // namespace webrtc
