#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"
#include "kit/rtp/rtp_packet_to_send.h"
#include "kit/rtp/sequence_number_unwrapper.h"

namespace webrtc {

// The packets one stream has sent, kept for a while so that NACKed ones can be sent again
// (as RTX). Bounded by age and by bytes: the oldest go first. Sans-IO: the caller says what
// time it is.
//
//   history.PutRtpPacket(packet, now);
//   ...on a NACK for seq:
//   if (const RtpPacketToSend* original = history.GetPacketForRetransmission(seq, now))
//       if (auto rtx_packet = rtx.Wrap(*original)) Send(*rtx_packet);
class RtpPacketHistory {
public:
    static constexpr size_t kDefaultMaxBytes = 4 * 1024 * 1024;
    static constexpr TimeDelta kDefaultMaxAge = TimeDelta::Seconds(1);
    // Retransmissions of one packet are this many RTTs apart at least; packets are kept at
    // least this many RTTs too, so that a NACK that took one to come back still finds them.
    static constexpr int kRttFactor = 1;
    static constexpr int kAgeRttFactor = 3;

    explicit RtpPacketHistory(size_t max_bytes = kDefaultMaxBytes,
                              TimeDelta max_age = kDefaultMaxAge);

    // Keeps a copy. Packets are expected in sequence order; one far from the ones held (a
    // jump of the sender's numbers) starts the history afresh.
    void PutRtpPacket(const RtpPacketToSend& packet, Timestamp send_time);
    // The packet to resend now, or null when it is not (or no longer) held, or when it was
    // resent less than an RTT ago (a repeated NACK that crossed the resend). Counts the resend.
    const RtpPacketToSend* GetPacketForRetransmission(uint16_t sequence_number, Timestamp now);
    // The packet as held, whatever its resend state.
    const RtpPacketToSend* GetPacket(uint16_t sequence_number) const;
    int RetransmissionCount(uint16_t sequence_number) const;

    void SetRtt(TimeDelta rtt) { rtt_ = rtt; }
    void Clear();

    size_t size() const { return count_; }
    size_t bytes() const { return bytes_; }

private:
    struct Entry {
        RtpPacketToSend packet;
        Timestamp send_time;
        std::optional<Timestamp> last_retransmission;
        int retransmissions = 0;
    };

    std::optional<Entry>* Slot(uint16_t sequence_number);
    const std::optional<Entry>* Slot(uint16_t sequence_number) const;
    void Cull(Timestamp now);
    void PopFront();

    const size_t max_bytes_;
    const TimeDelta max_age_;
    TimeDelta rtt_ = TimeDelta::Zero();
    SeqNumUnwrapper unwrapper_;
    // Slots by sequence number from first_; empty for numbers not held.
    std::deque<std::optional<Entry>> entries_;
    int64_t first_ = 0;
    size_t count_ = 0;
    size_t bytes_ = 0;
};

}  // namespace webrtc
