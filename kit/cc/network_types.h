// The records send-side congestion control passes around: what was sent, what the peer's
// transport-wide feedback says about it, the bitrate limits, and the target it arrives at.
#ifndef KIT_CC_NETWORK_TYPES_H_
#define KIT_CC_NETWORK_TYPES_H_

#include <cstdint>
#include <vector>

#include "kit/base/data_rate.h"
#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"

namespace webrtc {

// The bitrate limits of a connection, in bits per second, as the media description and the
// application give them. max -1: no limit.
struct BitrateConstraints {
    int min_bitrate_bps = 30'000;
    int start_bitrate_bps = 300'000;
    int max_bitrate_bps = -1;
    bool operator==(const BitrateConstraints&) const = default;
};

// One packet that went out with a transport-wide sequence number.
struct SentPacketRecord {
    // Unwrapped: the header extension carries its low 16 bits.
    int64_t sequence_number = 0;
    Timestamp send_time = Timestamp::MinusInfinity();
    DataSize size;
    bool audio = false;
};

// A sent packet and what the peer said of it: its arrival time on the peer's clock, or plus
// infinity when the peer reported it lost.
struct PacketResult {
    SentPacketRecord sent_packet;
    Timestamp receive_time = Timestamp::PlusInfinity();
    bool IsReceived() const { return receive_time.IsFinite(); }
};

// One transport feedback message turned into per-packet results, in sequence order.
struct TransportPacketsFeedback {
    Timestamp feedback_time = Timestamp::PlusInfinity();
    std::vector<PacketResult> packet_feedbacks;

    std::vector<PacketResult> ReceivedWithSendInfo() const;
    // Received packets ordered by arrival (sequence order on a tie).
    std::vector<PacketResult> SortedByReceiveTime() const;
    size_t LostCount() const;
};

// What congestion control says the connection may carry now.
struct TargetTransferRate {
    Timestamp at_time = Timestamp::PlusInfinity();
    DataRate target_rate;
    // The share of packets the peer reports lost, 0..1.
    double loss_ratio = 0;
    TimeDelta round_trip_time = TimeDelta::PlusInfinity();
    bool operator==(const TargetTransferRate&) const = default;
};

}  // namespace webrtc

#endif  // KIT_CC_NETWORK_TYPES_H_
