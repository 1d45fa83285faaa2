// Delay-based bandwidth estimation from transport-wide feedback: packet groups' one-way delay
// gradient (InterArrivalDelta) into the trendline overuse detector, its verdict into the AIMD
// rate control.
#ifndef KIT_CC_DELAY_BASED_BWE_H_
#define KIT_CC_DELAY_BASED_BWE_H_

#include <optional>

#include "kit/base/data_rate.h"
#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"
#include "kit/cc/aimd_rate_control.h"
#include "kit/cc/inter_arrival_delta.h"
#include "kit/cc/network_types.h"
#include "kit/cc/trendline_estimator.h"

namespace webrtc {

class DelayBasedBwe {
public:
    DelayBasedBwe(DataRate min, DataRate max, DataRate start);

    // One feedback message; `acknowledged_rate` is the throughput measured up to it.
    void IncomingPacketFeedbackVector(const TransportPacketsFeedback& feedback,
                                      std::optional<DataRate> acknowledged_rate);

    void SetLimits(DataRate min, DataRate max) { rate_control_.SetLimits(min, max); }
    void SetStartBitrate(DataRate start) { rate_control_.SetStartBitrate(start); }
    void SetRtt(TimeDelta rtt) { rate_control_.SetRtt(rtt); }

    DataRate estimate() const { return rate_control_.LatestEstimate(); }
    BandwidthUsage usage() const { return detector_.State(); }
    const AimdRateControl& rate_control() const { return rate_control_; }

private:
    InterArrivalDelta inter_arrival_;
    TrendlineEstimator detector_;
    AimdRateControl rate_control_;
};

}  // namespace webrtc

#endif  // KIT_CC_DELAY_BASED_BWE_H_
