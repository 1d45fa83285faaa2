/*
 * Turns overuse verdicts into a target rate. Update() moves the state, computes a candidate rate
 * for it, caps growth by the acknowledged throughput and clamps the result to the limits. A
 * decrease with a known throughput also feeds LinkCapacityEstimator; while that holds an estimate,
 * increases are additive instead of multiplicative, and throughput outside its bounds discards it.
 */
#include "kit/cc/aimd_rate_control.h"

#include <algorithm>
#include <cmath>

namespace webrtc {
namespace {

constexpr double kCapacitySmoothing = 0.05;
constexpr double kMinDeviation = 0.4;
constexpr double kMaxDeviation = 2.5;
// Additive increase assumes frames at this rate, cut into packets of at most this size: the
// rate grows by about one packet per response time.
constexpr double kAssumedFramesPerSecond = 30;
constexpr int64_t kMaxPacketBytes = 1200;
constexpr TimeDelta kResponseTimeMargin = TimeDelta::Millis(100);
constexpr TimeDelta kMinReductionInterval = TimeDelta::Millis(10);
constexpr TimeDelta kMaxReductionInterval = TimeDelta::Millis(200);
constexpr DataRate kMinMultiplicativeIncrease = DataRate::KilobitsPerSec(1);

}  // namespace

void LinkCapacityEstimator::OnOveruseDetected(DataRate acknowledged_rate) {
    const double sample = acknowledged_rate.bps_double() / 1000;
    if (!estimate_kbps_) {
        // The first sample is taken whole. After Reset() this applies again, while the deviation
        // learnt earlier carries over.
        estimate_kbps_ = sample;
    } else {
        *estimate_kbps_ = (1 - kCapacitySmoothing) * *estimate_kbps_ + kCapacitySmoothing * sample;
    }
    // The floor of 1 kbps keeps the division below finite. With an estimate of 1000 and a sample
    // of 800, the estimate becomes 990, the error 190 and the deviation about 2.2.
    const double norm = std::max(*estimate_kbps_, 1.0);
    const double error = *estimate_kbps_ - sample;
    deviation_kbps_ =
        (1 - kCapacitySmoothing) * deviation_kbps_ + kCapacitySmoothing * error * error / norm;
    deviation_kbps_ = std::clamp(deviation_kbps_, kMinDeviation, kMaxDeviation);
}

double LinkCapacityEstimator::DeviationKbps() const {
    // Undoes the division by the estimate: at 1000 kbps the clamped range of 0.4 to 2.5 gives 20
    // to 50 kbps, so the bounds lie 60 to 150 kbps away.
    return std::sqrt(deviation_kbps_ * estimate_kbps_.value_or(0));
}

DataRate LinkCapacityEstimator::estimate() const {
    return DataRate::BitsPerSec(static_cast<int64_t>(estimate_kbps_.value_or(0) * 1000));
}

DataRate LinkCapacityEstimator::UpperBound() const {
    if (!estimate_kbps_) return DataRate::Infinity();
    return DataRate::BitsPerSec(
        static_cast<int64_t>((*estimate_kbps_ + 3 * DeviationKbps()) * 1000));
}

DataRate LinkCapacityEstimator::LowerBound() const {
    if (!estimate_kbps_) return DataRate::Zero();
    return DataRate::BitsPerSec(
        static_cast<int64_t>(std::max(0.0, *estimate_kbps_ - 3 * DeviationKbps()) * 1000));
}

AimdRateControl::AimdRateControl(DataRate min, DataRate max, DataRate start)
    : min_(min), max_(max), current_(std::clamp(start, min, max)) {}

void AimdRateControl::SetLimits(DataRate min, DataRate max) {
    min_ = min;
    // std::clamp needs ordered bounds, so a max below min is raised to min; the constructor leaves
    // that order to its caller.
    max_ = std::max(min, max);
    current_ = std::clamp(current_, min_, max_);
}

void AimdRateControl::SetStartBitrate(DataRate start) {
    current_ = std::clamp(start, min_, max_);
    state_ = State::kHold;
    in_startup_ = true;
    link_capacity_.Reset();
    time_last_bitrate_change_ = Timestamp::MinusInfinity();
}

bool AimdRateControl::TimeToReduceFurther(Timestamp at_time, DataRate acknowledged_rate) const {
    const TimeDelta interval = std::clamp(rtt_, kMinReductionInterval, kMaxReductionInterval);
    // The round trip is held to 10 to 200 ms, so a path with a 600 ms round trip may still
    // decrease every 200 ms.
    if (at_time - time_last_bitrate_decrease_ >= interval) return true;
    return acknowledged_rate < current_ * 0.5;
}

DataRate AimdRateControl::Update(BandwidthUsage usage, std::optional<DataRate> acknowledged_rate,
                                 Timestamp at_time) {
    switch (usage) {
        case BandwidthUsage::kNormal:
            if (state_ == State::kHold) {
                // Growth is timed from leaving hold, so time spent holding earns nothing. This
                // first step adds just the multiplicative minimum of 1 kbps, or zero when
                // additive.
                time_last_bitrate_change_ = at_time;
                state_ = State::kIncrease;
            }
            break;
        case BandwidthUsage::kOverusing:
            state_ = State::kDecrease;
            break;
        case BandwidthUsage::kUnderusing:
            // The queue is draining: wait for it to be empty before growing again.
            state_ = State::kHold;
            break;
    }

    DataRate next = current_;
    switch (state_) {
        case State::kHold:
            break;
        case State::kIncrease:
            if (acknowledged_rate && *acknowledged_rate > link_capacity_.UpperBound()) {
                // More gets through than the path carried before: its capacity has grown.
                link_capacity_.Reset();
            }
            // A reset just above makes this very step multiplicative.
            next =
                current_ + (link_capacity_.has_estimate()
                                ? AdditiveRateIncrease(at_time, time_last_bitrate_change_)
                                : MultiplicativeRateIncrease(at_time, time_last_bitrate_change_));
            time_last_bitrate_change_ = at_time;
            break;
        case State::kDecrease: {
            DataRate decreased = acknowledged_rate.value_or(current_) * kBeta;
            // Throughput can exceed the current rate, and its share would then be an increase: at
            // 1000 kbps with 1300 acknowledged it is 1105. A capacity estimate of 1100 gives 935
            // instead; if the result is still not lower, the rate stays.
            if (decreased > current_ && link_capacity_.has_estimate()) {
                decreased = link_capacity_.estimate() * kBeta;
            }
            if (decreased < current_) next = decreased;
            if (acknowledged_rate) {
                // Resetting before the sample is added makes it the whole new estimate rather than
                // 5% of a smoothed one.
                if (*acknowledged_rate < link_capacity_.LowerBound()) {
                    // Far less gets through than before: the path has changed.
                    link_capacity_.Reset();
                }
                link_capacity_.OnOveruseDetected(*acknowledged_rate);
            }
            in_startup_ = false;
            // kDecrease does not outlast the call: the next normal verdict starts growth again
            // from here.
            state_ = State::kHold;
            time_last_bitrate_change_ = at_time;
            time_last_bitrate_decrease_ = at_time;
            break;
        }
    }

    // Caps growth only. With 1000 kbps acknowledged the ceiling is 1510 kbps; a rate already at
    // 1600 stays there instead of being pulled down.
    if (acknowledged_rate && next > current_) {
        const DataRate ceiling =
            *acknowledged_rate * kMaxAcknowledgedFactor + kAcknowledgedHeadroom;
        if (next > ceiling) next = std::max(ceiling, current_);
    }
    current_ = std::clamp(next, min_, max_);
    return current_;
}

DataRate AimdRateControl::MultiplicativeRateIncrease(Timestamp at_time, Timestamp last_time) const {
    const double factor =
        in_startup_ ? kStartupIncreasePerSecond : kMultiplicativeIncreasePerSecond;
    double seconds = 1;
    // At most one second counts, so a long silence cannot compound. In start-up, half a second at
    // 1000 kbps adds about 414 kbps.
    if (last_time.IsFinite())
        seconds = std::clamp((at_time - last_time).seconds_double(), 0.0, 1.0);
    const DataRate increase = current_ * (std::pow(factor, seconds) - 1);
    return std::max(increase, kMinMultiplicativeIncrease);
}

DataRate AimdRateControl::AdditiveRateIncrease(Timestamp at_time, Timestamp last_time) const {
    const double frame_bytes = current_.bps_double() / 8 / kAssumedFramesPerSecond;
    // At 1200 kbps a frame is 5000 bytes, cut into 5 packets of 8000 bits; with a 200 ms round
    // trip the response time is 0.3 s, giving about 26.7 kbps per second.
    const double packets_per_frame = std::ceil(frame_bytes / kMaxPacketBytes);
    const double packet_bits = 8 * frame_bytes / std::max(packets_per_frame, 1.0);
    const double response_s = (rtt_ + kResponseTimeMargin).seconds_double();
    const double per_second =
        std::max(packet_bits / response_s, kMinAdditiveIncreasePerSecond.bps_double());
    const double seconds =
        last_time.IsFinite() ? std::max((at_time - last_time).seconds_double(), 0.0) : 0;
    return DataRate::BitsPerSec(static_cast<int64_t>(per_second * seconds));
}

}  // namespace webrtc
