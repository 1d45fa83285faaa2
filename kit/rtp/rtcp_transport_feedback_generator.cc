#include "kit/rtp/rtcp_transport_feedback_generator.h"

#include <algorithm>

#include "kit/rtp/rtcp_transport_feedback.h"
#include "kit/rtp/rtp_header_extensions.h"

namespace webrtc {

void TransportFeedbackGenerator::OnRtpPacket(const RtpPacketReceived& packet) {
    uint16_t sequence_number;
    if (packet.GetExtension<TransportSequenceNumber>(&sequence_number)) {
        OnReceivedPacket(sequence_number, packet.Ssrc(), packet.arrival_time());
    }
}

void TransportFeedbackGenerator::OnReceivedPacket(uint16_t transport_sequence_number,
                                                  uint32_t media_ssrc, Timestamp arrival_time) {
    if (!arrival_time.IsFinite()) return;
    const int64_t seq = unwrapper_.Unwrap(transport_sequence_number);
    if (next_to_report_ && seq < *next_to_report_) {
        // Reported lost already, or a duplicate. A late arrival still within the history is
        // reported again from its own number on, so the sender learns it did arrive.
        if (seq < *next_to_report_ - kReorderHistory || arrivals_.count(seq)) return;
        next_to_report_ = seq;
    }
    if (!arrivals_.emplace(seq, arrival_time).second) return;
    if (!next_to_report_) next_to_report_ = seq;
    media_ssrc_ = media_ssrc;
    ++waiting_;
    first_waiting_arrival_ = std::min(first_waiting_arrival_, arrival_time);
    if (!last_feedback_.IsFinite()) last_feedback_ = arrival_time;
    if (arrivals_.size() > kMaxPendingPackets) {
        arrivals_.erase(arrivals_.begin());
        next_to_report_ = std::max(*next_to_report_, arrivals_.begin()->first);
    }
}

Timestamp TransportFeedbackGenerator::NextDeadline() const {
    if (waiting_ == 0) return Timestamp::PlusInfinity();
    if (config_.packets_per_feedback > 0 && waiting_ >= config_.packets_per_feedback) {
        return first_waiting_arrival_;
    }
    return last_feedback_ + config_.interval;
}

std::vector<std::vector<uint8_t>> TransportFeedbackGenerator::OnTimeout(Timestamp now) {
    if (now < NextDeadline()) return {};
    std::vector<std::vector<uint8_t>> packets = BuildFeedback();
    last_feedback_ = now;
    waiting_ = 0;
    first_waiting_arrival_ = Timestamp::PlusInfinity();
    Forget();
    return packets;
}

std::vector<std::vector<uint8_t>> TransportFeedbackGenerator::BuildFeedback() {
    std::vector<std::vector<uint8_t>> packets;
    auto it = arrivals_.lower_bound(*next_to_report_);
    while (it != arrivals_.end()) {
        rtcp::TransportFeedback feedback(config_.max_packet_size);
        feedback.SetSenderSsrc(config_.sender_ssrc);
        feedback.SetMediaSsrc(media_ssrc_);
        feedback.SetFeedbackSequenceNumber(feedback_count_++);
        // Start at the first number not yet reported, so that losses just before a received
        // packet are reported too, unless it is too far back to be worth a run of losses.
        const int64_t base = it->first - *next_to_report_ < kMaxLossRun ? *next_to_report_ : it->first;
        feedback.SetBase(static_cast<uint16_t>(base), it->second);
        // A packet refused (full, too far in time or numbers from the last) starts the next.
        while (it != arrivals_.end() &&
               feedback.AddReceivedPacket(static_cast<uint16_t>(it->first), it->second)) {
            next_to_report_ = it->first + 1;
            ++it;
        }
        if (feedback.received_count() == 0) {
            // Only a packet size too small for a single status gets here; skip rather than spin.
            next_to_report_ = (it++)->first + 1;
            continue;
        }
        packets.push_back(feedback.Build());
    }
    return packets;
}

void TransportFeedbackGenerator::Forget() {
    arrivals_.erase(arrivals_.begin(), arrivals_.lower_bound(*next_to_report_ - kReorderHistory));
}

}  // namespace webrtc
