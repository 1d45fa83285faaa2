// The rate side of delay-based estimation: additive increase, multiplicative decrease. The
// overuse detector's verdict moves it between increase, hold and decrease; a decrease sets the
// rate to a fraction of what the peer acknowledged receiving, and remembers it as a sample of
// the link's capacity so that later increases slow down near it.
#ifndef KIT_CC_AIMD_RATE_CONTROL_H_
#define KIT_CC_AIMD_RATE_CONTROL_H_

#include <optional>

#include "kit/base/data_rate.h"
#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"
#include "kit/cc/trendline_estimator.h"

namespace webrtc {

// The throughputs at which overuse was detected, smoothed, with their spread.
class LinkCapacityEstimator {
public:
    void OnOveruseDetected(DataRate acknowledged_rate);
    void Reset() { estimate_kbps_.reset(); }
    bool has_estimate() const { return estimate_kbps_.has_value(); }
    DataRate estimate() const;
    DataRate UpperBound() const;
    DataRate LowerBound() const;

private:
    double DeviationKbps() const;

    std::optional<double> estimate_kbps_;
    // Variance relative to the estimate, in kbps.
    double deviation_kbps_ = 0.4;
};

class AimdRateControl {
public:
    // A decrease takes the rate to this share of the acknowledged throughput.
    static constexpr double kBeta = 0.85;
    // Far from any known capacity the rate grows by this factor per second...
    static constexpr double kMultiplicativeIncreasePerSecond = 1.08;
    // ...and faster until the first overuse. Without probing this start-up phase is how a
    // connection finds the capacity of its path within seconds instead of tens of seconds.
    static constexpr double kStartupIncreasePerSecond = 2.0;
    // An increase never takes the rate beyond this many times the acknowledged throughput
    // (plus a little), so that a sender that does not use its rate does not inflate it.
    static constexpr double kMaxAcknowledgedFactor = 1.5;
    static constexpr DataRate kAcknowledgedHeadroom = DataRate::KilobitsPerSec(10);
    static constexpr DataRate kMinAdditiveIncreasePerSecond = DataRate::KilobitsPerSec(4);
    static constexpr TimeDelta kDefaultRtt = TimeDelta::Millis(200);

    AimdRateControl(DataRate min, DataRate max, DataRate start);

    void SetLimits(DataRate min, DataRate max);
    // Restarts from `start`: a new start rate forgets what was learnt of the capacity.
    void SetStartBitrate(DataRate start);
    void SetRtt(TimeDelta rtt) { rtt_ = rtt; }
    DataRate LatestEstimate() const { return current_; }
    bool in_startup() const { return in_startup_; }
    const LinkCapacityEstimator& link_capacity() const { return link_capacity_; }

    // Applies the detector's verdict at `at_time`; returns the new estimate.
    DataRate Update(BandwidthUsage usage, std::optional<DataRate> acknowledged_rate,
                    Timestamp at_time);
    // Whether another decrease is due: once per round trip, or at once when the estimate is
    // far above what gets through.
    bool TimeToReduceFurther(Timestamp at_time, DataRate acknowledged_rate) const;

private:
    enum class State { kHold, kIncrease, kDecrease };

    DataRate AdditiveRateIncrease(Timestamp at_time, Timestamp last_time) const;
    DataRate MultiplicativeRateIncrease(Timestamp at_time, Timestamp last_time) const;

    DataRate min_;
    DataRate max_;
    DataRate current_;
    State state_ = State::kHold;
    bool in_startup_ = true;
    Timestamp time_last_bitrate_change_ = Timestamp::MinusInfinity();
    Timestamp time_last_bitrate_decrease_ = Timestamp::MinusInfinity();
    TimeDelta rtt_ = kDefaultRtt;
    LinkCapacityEstimator link_capacity_;
};

}  // namespace webrtc

#endif  // KIT_CC_AIMD_RATE_CONTROL_H_
