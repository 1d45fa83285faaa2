/*
 * Combines the delay-based, loss-based and receiver estimates into one target. Each input updates
 * its own estimator or stored value and then calls UpdateTarget, which builds a reference from the
 * delay-based and receiver estimates, lets the loss-based limit follow or undercut it, and clamps
 * the result. The first non-empty transport feedback sets feedback_seen_ for good: from then on
 * the delay-based estimate counts and loss from report blocks is ignored.
 */
#include "kit/cc/send_side_congestion_controller.h"

#include <algorithm>

namespace webrtc {
namespace {

struct Limits {
    DataRate min;
    DataRate start;
    DataRate max;
};

// Ensures min <= start <= max, which std::clamp requires. A negative max means no limit, but 0
// does not: it is raised to min, just as a max of 20 kbps becomes 30 when min is 30.
Limits ToLimits(const BitrateConstraints& constraints) {
    Limits limits;
    limits.min = std::max(DataRate::BitsPerSec(constraints.min_bitrate_bps),
                          SendSideCongestionController::kMinimumBitrate);
    limits.max = constraints.max_bitrate_bps < 0
                     ? DataRate::Infinity()
                     : std::max(DataRate::BitsPerSec(constraints.max_bitrate_bps), limits.min);
    limits.start =
        std::clamp(DataRate::BitsPerSec(constraints.start_bitrate_bps), limits.min, limits.max);
    return limits;
}

}  // namespace

// min_ and max_ are declared before the estimators, so they are already set when the estimators
// are built from them.
SendSideCongestionController::SendSideCongestionController(const BitrateConstraints& constraints,
                                                           Timestamp now)
    : min_(ToLimits(constraints).min),
      max_(ToLimits(constraints).max),
      last_start_bps_(constraints.start_bitrate_bps),
      delay_based_(min_, max_, ToLimits(constraints).start),
      loss_based_(min_, max_, ToLimits(constraints).start) {
    target_.target_rate = ToLimits(constraints).start;
    target_.at_time = now;
}

void SendSideCongestionController::SetConstraints(const BitrateConstraints& constraints,
                                                  Timestamp now) {
    const Limits limits = ToLimits(constraints);
    min_ = limits.min;
    max_ = limits.max;
    // Limits go in before any new start rate, because the loss-based limit clamps a start rate to
    // the limits it holds.
    delay_based_.SetLimits(min_, max_);
    loss_based_.SetLimits(min_, max_);
    // Compares the rate as given, not as clamped, so repeating the same constraints does not throw
    // away what the estimate has learned. A start rate of 0 or less leaves the estimate running.
    if (constraints.start_bitrate_bps > 0 && constraints.start_bitrate_bps != last_start_bps_) {
        last_start_bps_ = constraints.start_bitrate_bps;
        delay_based_.SetStartBitrate(limits.start);
        loss_based_.SetStartBitrate(limits.start);
    }
    UpdateTarget(now);
}

void SendSideCongestionController::OnTransportPacketsFeedback(
    const TransportPacketsFeedback& feedback) {
    if (feedback.packet_feedbacks.empty()) return;
    const Timestamp now = feedback.feedback_time;
    feedback_seen_ = true;

    Timestamp newest_send_time = Timestamp::MinusInfinity();
    for (const PacketResult& result : feedback.packet_feedbacks) {
        if (result.IsReceived()) {
            newest_send_time = std::max(newest_send_time, result.sent_packet.send_time);
        }
    }
    // The newest received packet waited least for the feedback to be sent, so it gives the closest
    // round trip. Samples of 80, 50 and 65 ms give 50.
    if (newest_send_time.IsFinite() && now >= newest_send_time) {
        feedback_rtts_.push_back(now - newest_send_time);
        if (feedback_rtts_.size() > kRttWindow) feedback_rtts_.pop_front();
        rtt_ = *std::min_element(feedback_rtts_.begin(), feedback_rtts_.end());
        delay_based_.SetRtt(rtt_);
    }

    const int64_t expected = static_cast<int64_t>(feedback.packet_feedbacks.size());
    loss_based_.OnPacketsLost(static_cast<int64_t>(feedback.LostCount()), expected);

    // The acknowledged rate is updated first, because the delay-based estimator is handed its
    // result on the next line.
    acknowledged_.IncomingPacketFeedbackVector(feedback.SortedByReceiveTime());
    delay_based_.IncomingPacketFeedbackVector(feedback, acknowledged_.bitrate());
    UpdateTarget(now);
}

void SendSideCongestionController::OnReceiverEstimatedMaxBitrate(DataRate bitrate, Timestamp now) {
    remb_ = bitrate;
    UpdateTarget(now);
}

void SendSideCongestionController::OnReportBlocks(const std::vector<rtcp::ReportBlock>& blocks,
                                                  Timestamp now) {
    int64_t lost = 0;
    int64_t expected = 0;
    for (const rtcp::ReportBlock& block : blocks) {
        // A stream's first block only sets the baseline, as there is no earlier sequence number to
        // count from.
        auto [it, first] = last_extended_high_sequence_.try_emplace(block.source_ssrc(),
                                                                    block.extended_high_seq_num());
        if (first) continue;
        // Widened to 64 bits so that a repeated or older report gives zero or a negative delta,
        // which is skipped, instead of a huge unsigned one.
        const int64_t delta =
            static_cast<int64_t>(block.extended_high_seq_num()) - static_cast<int64_t>(it->second);
        it->second = block.extended_high_seq_num();
        if (delta <= 0) continue;
        expected += delta;
        // The fraction is in 256ths, and adding 128 rounds to nearest: 50 packets at 13/256 are
        // 2.54 lost, counted as 3.
        lost += (delta * block.fraction_lost() + 128) / 256;
    }
    // Transport feedback tells the same losses sooner and packet by packet.
    if (!feedback_seen_) loss_based_.OnPacketsLost(lost, expected);
    UpdateTarget(now);
}

void SendSideCongestionController::OnRoundTripTime(TimeDelta rtt, Timestamp now) {
    // Once feedback has given a sample, round trips from reports no longer replace it.
    if (feedback_rtts_.empty()) {
        rtt_ = rtt;
        delay_based_.SetRtt(rtt);
    }
    UpdateTarget(now);
}

void SendSideCongestionController::OnProcessInterval(Timestamp now) {
    UpdateTarget(now);
}

void SendSideCongestionController::UpdateTarget(Timestamp now) {
    // Stays empty until feedback or a receiver estimate arrives, which lets the loss-based limit
    // grow by itself. Estimates of 900 and 700 kbps give 700.
    std::optional<DataRate> reference;
    if (feedback_seen_) reference = delay_based_.estimate();
    if (remb_) reference = std::min(reference.value_or(DataRate::Infinity()), *remb_);
    loss_based_.UpdateEstimate(now, reference, rtt_);

    DataRate target = loss_based_.estimate();
    // While loss is limiting, the loss-based estimate can hold at 800 kbps as the reference falls
    // to 600, so the minimum is taken again here.
    if (reference) target = std::min(target, *reference);
    // A receiver estimate may lie below min_; the configured minimum then wins.
    target_.target_rate = std::clamp(target, min_, max_);
    target_.at_time = now;
    target_.loss_ratio = loss_based_.loss_ratio();
    target_.round_trip_time = rtt_;
}

}  // namespace webrtc
