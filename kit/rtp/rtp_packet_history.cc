/*
 * Stores sent packets so that they can be sent again when a receiver asks for them. Slot i of
 * entries_ belongs to unwrapped sequence number first_ + i, and numbers not stored are empty
 * slots, which makes lookup a plain index. bytes_ and count_ cover filled slots only and must
 * change with them. Culling works from the front and runs on each stored packet and each
 * retransmission request.
 */
#include "kit/rtp/rtp_packet_history.h"

#include <algorithm>

namespace webrtc {
namespace {

// Further than this from the held numbers, a packet means the sender started counting anew.
constexpr int64_t kMaxSequenceJump = 1 << 14;

}  // namespace

RtpPacketHistory::RtpPacketHistory(size_t max_bytes, TimeDelta max_age)
    : max_bytes_(max_bytes), max_age_(max_age) {}

void RtpPacketHistory::PutRtpPacket(const RtpPacketToSend& packet, Timestamp send_time) {
    const int64_t seq = unwrapper_.Unwrap(packet.SequenceNumber());
    // The limit also bounds how many empty slots one packet can add. With 100 to 109 held, 16493
    // is stored after a long gap, while 16494 clears the history and starts it again there.
    if (!entries_.empty() && (seq < first_ - kMaxSequenceJump ||
                              seq >= first_ + static_cast<int64_t>(entries_.size()) + kMaxSequenceJump)) {
        Clear();
    }
    if (entries_.empty()) first_ = seq;
    if (seq < first_) return;  // older than everything held: it was dropped already
    const size_t index = static_cast<size_t>(seq - first_);
    if (index >= entries_.size()) entries_.resize(index + 1);
    std::optional<Entry>& slot = entries_[index];
    if (slot) {
        bytes_ -= slot->packet.size();
        --count_;
    }
    // Storing a number again replaces the packet and resets its retransmission time and count.
    slot.emplace(Entry{packet, send_time, std::nullopt, 0});
    bytes_ += packet.size();
    ++count_;
    Cull(send_time);
}

void RtpPacketHistory::PopFront() {
    if (entries_.front()) {
        bytes_ -= entries_.front()->packet.size();
        --count_;
    }
    entries_.pop_front();
    ++first_;
}

void RtpPacketHistory::Cull(Timestamp now) {
    const TimeDelta max_age = std::max(max_age_, kAgeRttFactor * rtt_);
    // Empty slots at the front go too, so afterwards the history is empty or first_ names a held
    // packet. A single packet larger than max_bytes_ is dropped as soon as it is stored.
    while (!entries_.empty() &&
           (!entries_.front() || bytes_ > max_bytes_ || now - entries_.front()->send_time > max_age)) {
        PopFront();
    }
}

std::optional<RtpPacketHistory::Entry>* RtpPacketHistory::Slot(uint16_t sequence_number) {
    return const_cast<std::optional<Entry>*>(std::as_const(*this).Slot(sequence_number));
}

const std::optional<RtpPacketHistory::Entry>* RtpPacketHistory::Slot(uint16_t sequence_number) const {
    if (entries_.empty()) return nullptr;
    // Widening the number first lets the range check work across the wrap from 65535 to 0.
    const int64_t seq = unwrapper_.PeekUnwrap(sequence_number);
    if (seq < first_ || seq >= first_ + static_cast<int64_t>(entries_.size())) return nullptr;
    const std::optional<Entry>& slot = entries_[static_cast<size_t>(seq - first_)];
    return slot ? &slot : nullptr;
}

const RtpPacketToSend* RtpPacketHistory::GetPacketForRetransmission(uint16_t sequence_number,
                                                                    Timestamp now) {
    Cull(now);
    std::optional<Entry>* slot = Slot(sequence_number);
    if (!slot) return nullptr;
    Entry& entry = **slot;
    // A repeat request this soon after the last resend gets nothing, and neither the time nor the
    // count changes. The first request is not held back.
    if (entry.last_retransmission && now - *entry.last_retransmission < kRttFactor * rtt_) {
        return nullptr;
    }
    entry.last_retransmission = now;
    ++entry.retransmissions;
    return &entry.packet;
}

// Unlike GetPacketForRetransmission, this neither culls nor records a resend, so it can return a
// packet that is past its age limit.
const RtpPacketToSend* RtpPacketHistory::GetPacket(uint16_t sequence_number) const {
    const std::optional<Entry>* slot = Slot(sequence_number);
    return slot ? &(*slot)->packet : nullptr;
}

int RtpPacketHistory::RetransmissionCount(uint16_t sequence_number) const {
    const std::optional<Entry>* slot = Slot(sequence_number);
    return slot ? (*slot)->retransmissions : 0;
}

// first_ keeps its old value, which has no meaning while entries_ is empty; the next stored packet
// sets it.
void RtpPacketHistory::Clear() {
    entries_.clear();
    count_ = 0;
    bytes_ = 0;
}

}  // namespace webrtc
