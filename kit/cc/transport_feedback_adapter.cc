/*
 * Matches the peer's transport-wide feedback to the packets that were sent. Packets enter an
 * ordered history under their unwrapped number; a later notice may correct the send time, and
 * feedback then turns entries into results and takes their size off the outstanding data. Arrival
 * times come from the peer's clock, laid onto a local timeline that is carried from one message to
 * the next, so handling a message sets the base for the one after it.
 */
#include "kit/cc/transport_feedback_adapter.h"

namespace webrtc {

void TransportFeedbackAdapter::AddPacket(const SentPacketRecord& packet) {
    if (last_sequence_number_ && packet.sequence_number <= *last_sequence_number_) return;
    last_sequence_number_ = packet.sequence_number;
    history_.emplace(packet.sequence_number, Entry{.packet = packet});
    outstanding_ += packet.size;
    Cull(packet.send_time);
}

void TransportFeedbackAdapter::Cull(Timestamp now) {
    while (!history_.empty() &&
           (history_.size() > kMaxHistoryPackets ||
            history_.begin()->second.packet.send_time < now - kMaxHistoryAge)) {
        const Entry& oldest = history_.begin()->second;
        // The size of a reported packet came off when its feedback was handled, so subtracting it
        // here too would count it twice.
        if (!oldest.reported) outstanding_ -= oldest.packet.size;
        history_.erase(history_.begin());
    }
}

bool TransportFeedbackAdapter::ProcessSentPacket(const SentPacketInfo& sent) {
    if (sent.packet_id < 0 || sent.send_time_ms < 0) return false;
    auto it = history_.find(sent.packet_id);
    if (it == history_.end() || it->second.reported) return false;
    it->second.packet.send_time = Timestamp::Millis(sent.send_time_ms);
    return true;
}

// Reads a number as the newest one sent or up to 65535 before it, never as one ahead. At least one
// packet must have been added.
int64_t TransportFeedbackAdapter::Unwrap(uint16_t sequence_number) const {
    const uint16_t behind = static_cast<uint16_t>(*last_sequence_number_) - sequence_number;
    return *last_sequence_number_ - behind;
}

std::optional<TransportPacketsFeedback> TransportFeedbackAdapter::ProcessTransportFeedback(
    const rtcp::TransportFeedback& feedback, Timestamp feedback_receive_time) {
    if (!last_sequence_number_) return std::nullopt;

    // The reference time wraps; the step from the last one is taken the short way round.
    const TimeDelta base_time = feedback.BaseTime();
    if (!last_base_time_) {
        timeline_offset_ = feedback_receive_time;
    } else {
        const int64_t modulo =
            (rtcp::TransportFeedback::kBaseTimeTick * rtcp::TransportFeedback::kReferenceTimeModulo)
                .us();
        int64_t step = (base_time - *last_base_time_).us() % modulo;
        if (step >= modulo / 2) step -= modulo;
        if (step < -modulo / 2) step += modulo;
        if (TimeDelta::Micros(step).Abs() > kMaxBaseTimeJump) {
            timeline_offset_ = feedback_receive_time;
        } else {
            timeline_offset_ += TimeDelta::Micros(step);
        }
    }
    // This is stored even when no packet matches below, so the next step is measured from this
    // message.
    last_base_time_ = base_time;

    TransportPacketsFeedback out;
    out.feedback_time = feedback_receive_time;
    Timestamp arrival = timeline_offset_;
    int64_t sequence_number = Unwrap(feedback.base_sequence());
    for (const rtcp::TransportFeedback::PacketStatus& status : feedback.packets()) {
        const int64_t current = sequence_number++;
        // Each delta counts from the previous received packet, so it must be added even when the
        // packet is not in the history; skipping it would shift every later arrival in the
        // message.
        if (status.received) arrival += status.delta();
        auto it = history_.find(current);
        if (it == history_.end()) continue;
        Entry& entry = it->second;
        if (entry.received || (entry.reported && !status.received)) continue;
        if (!entry.reported) outstanding_ -= entry.packet.size;
        entry.reported = true;
        PacketResult result{.sent_packet = entry.packet};
        if (status.received) {
            entry.received = true;
            result.receive_time = arrival;
        }
        out.packet_feedbacks.push_back(result);
    }
    if (out.packet_feedbacks.empty()) return std::nullopt;
    return out;
}

}  // namespace webrtc
