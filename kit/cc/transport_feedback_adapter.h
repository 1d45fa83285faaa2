// Matches the peer's transport-wide feedback to the packets we sent: remembers every packet sent
// with a transport-wide sequence number (size and send time, the socket's send time replacing
// the pacer's when a sent-packet notice comes), and turns each feedback message into per-packet
// results with arrival times on one running timeline. Sans-IO.
//
//   adapter.AddPacket({.sequence_number = id, .send_time = now, .size = size});
//   adapter.ProcessSentPacket(sent_packet_info);          // optional refinement
//   if (auto results = adapter.ProcessTransportFeedback(feedback, now)) estimator(*results);
//
// History is bounded by age and count; feedback about packets no longer (or never) held is
// ignored, so any feedback a peer sends is safe to feed in.
#ifndef KIT_CC_TRANSPORT_FEEDBACK_ADAPTER_H_
#define KIT_CC_TRANSPORT_FEEDBACK_ADAPTER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"
#include "kit/cc/network_types.h"
#include "kit/net/async_packet_socket.h"
#include "kit/rtp/rtcp_transport_feedback.h"

namespace webrtc {

class TransportFeedbackAdapter {
public:
    // Feedback later than this about a packet is of no use to the estimators.
    static constexpr TimeDelta kMaxHistoryAge = TimeDelta::Seconds(10);
    // Well inside half the 16-bit sequence space, so that a number in feedback names one packet.
    static constexpr size_t kMaxHistoryPackets = 1 << 14;
    // A jump of the peer's reference time larger than this starts its timeline afresh.
    static constexpr TimeDelta kMaxBaseTimeJump = TimeDelta::Seconds(60);

    // Sequence numbers are expected to grow by one per packet; a packet that does not come
    // after the last one added is ignored.
    void AddPacket(const SentPacketRecord& packet);
    // The socket's send time of a packet still waiting for feedback. False when unknown.
    bool ProcessSentPacket(const SentPacketInfo& sent);
    // The results for the packets of `feedback` we still hold, each reported once as received
    // (a packet reported lost may be reported received later); none when it names none of them.
    std::optional<TransportPacketsFeedback> ProcessTransportFeedback(
        const rtcp::TransportFeedback& feedback, Timestamp feedback_receive_time);

    // Bytes sent whose fate the peer has not reported yet.
    DataSize outstanding_data() const { return outstanding_; }
    size_t history_size() const { return history_.size(); }

private:
    struct Entry {
        SentPacketRecord packet;
        bool reported = false;
        bool received = false;
    };

    void Cull(Timestamp now);
    // The unwrapped number whose low 16 bits are `sequence_number`, at or before the newest
    // packet sent.
    int64_t Unwrap(uint16_t sequence_number) const;

    std::map<int64_t, Entry> history_;
    std::optional<int64_t> last_sequence_number_;
    DataSize outstanding_;
    // The peer's arrival timeline: its reference time as last seen, and where that sits on ours.
    std::optional<TimeDelta> last_base_time_;
    Timestamp timeline_offset_ = Timestamp::MinusInfinity();
};

}  // namespace webrtc

#endif  // KIT_CC_TRANSPORT_FEEDBACK_ADAPTER_H_
