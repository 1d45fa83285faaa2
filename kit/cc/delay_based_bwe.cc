/*
 * Runs each message's packets in arrival order through grouping and detection, then applies the
 * detector's final state as at most one rate update per message.
 */
#include "kit/cc/delay_based_bwe.h"

namespace webrtc {

DelayBasedBwe::DelayBasedBwe(DataRate min, DataRate max, DataRate start)
    : rate_control_(min, max, start) {}

void DelayBasedBwe::IncomingPacketFeedbackVector(const TransportPacketsFeedback& feedback,
                                                 std::optional<DataRate> acknowledged_rate) {
    const auto packets = feedback.SortedByReceiveTime();
    if (packets.empty()) return;
    for (const PacketResult& packet : packets) {
        InterArrivalDelta::Deltas deltas;
        const bool calculated = inter_arrival_.ComputeDeltas(
            packet.sent_packet.send_time, packet.receive_time, feedback.feedback_time,
            static_cast<size_t>(packet.sent_packet.size.bytes()), &deltas);
        detector_.Update(deltas.arrival_delta, deltas.send_delta, packet.receive_time, calculated);
    }

    const Timestamp now = feedback.feedback_time;
    if (detector_.State() == BandwidthUsage::kOverusing) {
        // One decrease per round trip: the feedback of the next few packets still shows the
        // queue the last decrease is draining.
        if (rate_control_.TimeToReduceFurther(now, acknowledged_rate.value_or(estimate()))) {
            // With no acknowledged rate the estimate stands in for it above, so the elapsed
            // interval alone decides.
            rate_control_.Update(BandwidthUsage::kOverusing, acknowledged_rate, now);
        }
        // An overuse that comes too early skips Update() altogether, leaving the controller's
        // state and rate as they were.
        return;
    }
    rate_control_.Update(detector_.State(), acknowledged_rate, now);
}

}  // namespace webrtc
