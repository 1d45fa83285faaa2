// Loss-based limit on the send rate: below 2 % loss it does not hold the rate back (it follows
// the delay-based or receiver estimate, or grows 8 % a second when there is none); between 2 %
// and 10 % it holds; above 10 % it cuts the rate by half the loss ratio, at most once per
// round trip and 300 ms. Loss comes in as counts from transport feedback or receiver reports.
#ifndef KIT_CC_LOSS_BASED_BWE_H_
#define KIT_CC_LOSS_BASED_BWE_H_

#include <cstdint>
#include <optional>

#include "kit/base/data_rate.h"
#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"

namespace webrtc {

class LossBasedBwe {
public:
    static constexpr double kLowLossRatio = 0.02;
    static constexpr double kHighLossRatio = 0.10;
    static constexpr double kIncreasePerSecond = 1.08;
    static constexpr DataRate kMinIncrease = DataRate::KilobitsPerSec(1);
    // Loss counted over fewer packets than this is too noisy to act on; it waits for more.
    static constexpr int64_t kMinPacketsPerLossRatio = 20;
    static constexpr TimeDelta kDecreaseInterval = TimeDelta::Millis(300);

    LossBasedBwe(DataRate min, DataRate max, DataRate start);

    void SetLimits(DataRate min, DataRate max);
    // Restarts from `start`, forgetting past loss.
    void SetStartBitrate(DataRate start);
    // `lost` of `expected` packets went missing; negative counts are taken as zero.
    void OnPacketsLost(int64_t lost, int64_t expected);
    // Moves the limit on to `at_time`. `reference` is the estimate the limit steps aside for
    // while loss is low (none: it grows on its own).
    void UpdateEstimate(Timestamp at_time, std::optional<DataRate> reference, TimeDelta rtt);

    DataRate estimate() const { return estimate_; }
    // The last loss ratio measured, 0..1.
    double loss_ratio() const { return loss_ratio_.value_or(0); }
    // Whether loss holds the rate back at present.
    bool limiting() const { return limiting_; }

private:
    DataRate min_;
    DataRate max_;
    DataRate estimate_;
    std::optional<double> loss_ratio_;
    int64_t lost_pending_ = 0;
    int64_t expected_pending_ = 0;
    bool limiting_ = false;
    Timestamp last_update_ = Timestamp::MinusInfinity();
    Timestamp last_decrease_ = Timestamp::MinusInfinity();
};

}  // namespace webrtc

#endif  // KIT_CC_LOSS_BASED_BWE_H_
