// Send-side congestion control of one connection: the target send rate from the peer's
// transport-wide feedback (delay-based, with the throughput it acknowledges), from loss (in that
// feedback, or in receiver reports when the peer sends no such feedback), and from the peer's
// receiver estimate (REMB) when it sends one: the smallest of these, within the configured
// minimum and maximum. Sans-IO: every input carries the time, and target() is the answer.
//
//   SendSideCongestionController cc({.min_bitrate_bps = 30'000, .start_bitrate_bps = 300'000,
//                                    .max_bitrate_bps = 2'000'000}, now);
//   cc.OnTransportPacketsFeedback(*adapter.ProcessTransportFeedback(feedback, now));
//   pacer.SetPacingRate(cc.target().target_rate * 2.5);
#ifndef KIT_CC_SEND_SIDE_CONGESTION_CONTROLLER_H_
#define KIT_CC_SEND_SIDE_CONGESTION_CONTROLLER_H_

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include "kit/base/data_rate.h"
#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"
#include "kit/cc/acknowledged_bitrate_estimator.h"
#include "kit/cc/delay_based_bwe.h"
#include "kit/cc/loss_based_bwe.h"
#include "kit/cc/network_types.h"
#include "kit/rtp/rtcp_reports.h"

namespace webrtc {

class SendSideCongestionController {
public:
    // No configuration goes below this.
    static constexpr DataRate kMinimumBitrate = DataRate::KilobitsPerSec(5);
    // Round-trip samples from feedback: the smallest of the last ones, which carry the least
    // queueing and feedback delay.
    static constexpr size_t kRttWindow = 32;

    SendSideCongestionController(const BitrateConstraints& constraints, Timestamp now);

    // New limits. A start rate that differs from the last one given restarts the estimate from
    // it; otherwise the estimate is only clamped into the new range.
    void SetConstraints(const BitrateConstraints& constraints, Timestamp now);

    void OnTransportPacketsFeedback(const TransportPacketsFeedback& feedback);
    void OnReceiverEstimatedMaxBitrate(DataRate bitrate, Timestamp now);
    // Report blocks about the streams we send (other blocks are left out by the caller).
    void OnReportBlocks(const std::vector<rtcp::ReportBlock>& blocks, Timestamp now);
    // A round trip measured from sender and receiver reports.
    void OnRoundTripTime(TimeDelta rtt, Timestamp now);
    // Time passing without input: the loss-based limit grows on its own when nothing else
    // informs the rate.
    void OnProcessInterval(Timestamp now);

    const TargetTransferRate& target() const { return target_; }
    DataRate delay_based_estimate() const { return delay_based_.estimate(); }
    DataRate loss_based_estimate() const { return loss_based_.estimate(); }
    std::optional<DataRate> acknowledged_bitrate() const { return acknowledged_.bitrate(); }
    std::optional<DataRate> receiver_estimate() const { return remb_; }
    TimeDelta rtt() const { return rtt_; }

private:
    void UpdateTarget(Timestamp now);

    DataRate min_;
    DataRate max_;
    int last_start_bps_;
    AcknowledgedBitrateEstimator acknowledged_;
    DelayBasedBwe delay_based_;
    LossBasedBwe loss_based_;
    bool feedback_seen_ = false;
    std::optional<DataRate> remb_;
    std::deque<TimeDelta> feedback_rtts_;
    TimeDelta rtt_ = AimdRateControl::kDefaultRtt;
    // Per SSRC: the highest sequence number the last receiver report gave.
    std::map<uint32_t, uint32_t> last_extended_high_sequence_;
    TargetTransferRate target_;
};

}  // namespace webrtc

#endif  // KIT_CC_SEND_SIDE_CONGESTION_CONTROLLER_H_
