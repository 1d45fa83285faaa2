#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"
#include "kit/rtp/rtcp_packet.h"

namespace webrtc::rtcp {

// Transport-wide congestion control feedback, RTPFB format 15: for a run of transport-wide
// sequence numbers from a base, whether each packet arrived and, for those that did, the time
// since the previous arrival (the first one: since the reference time). Statuses travel in run
// length and status vector chunks, deltas in 250 us ticks, one byte when small, two otherwise.
//
// A sender's congestion controller reads it as
//   for (const auto& p : feedback.packets()) if (p.received) arrival += p.delta(); ...
// starting from BaseTime().
class TransportFeedback : public FeedbackPacket {
public:
    static constexpr uint8_t kPacketType = kRtpFeedbackType;
    static constexpr uint8_t kFeedbackMessageType = 15;
    static constexpr TimeDelta kDeltaTick = TimeDelta::Micros(250);
    static constexpr TimeDelta kBaseTimeTick = TimeDelta::Millis(64);
    // The reference time is 24 bits of kBaseTimeTick and wraps after that.
    static constexpr uint32_t kReferenceTimeModulo = 1u << 24;
    static constexpr size_t kMaxReportedPackets = 0xffff;

    struct PacketStatus {
        uint16_t sequence_number = 0;
        bool received = false;
        // Ticks since the previous received packet; meaningful only when received.
        int32_t delta_ticks = 0;

        TimeDelta delta() const { return kDeltaTick * delta_ticks; }
        bool operator==(const PacketStatus&) const = default;
    };

    // A packet built here never grows beyond `max_packet_size` bytes.
    explicit TransportFeedback(size_t max_packet_size = kMaxPacketSize);

    bool Parse(const CommonHeader& packet);
    size_t BlockLength() const override;
    void WriteTo(uint8_t* out) const override;

    // Starts the packet at `base_sequence`; the reference time is `reference_time` rounded down
    // to a multiple of kBaseTimeTick. Clears any packets added before.
    void SetBase(uint16_t base_sequence, Timestamp reference_time);
    void SetFeedbackSequenceNumber(uint8_t count) { feedback_sequence_number_ = count; }
    // Adds a received packet, reporting the sequence numbers skipped since the last one as
    // lost. False, with nothing changed, when the packet cannot take it: a sequence number not
    // after the last one added, a delta beyond two bytes of ticks, or a packet grown too large.
    bool AddReceivedPacket(uint16_t sequence_number, Timestamp arrival_time);

    uint16_t base_sequence() const { return base_sequence_; }
    uint8_t feedback_sequence_number() const { return feedback_sequence_number_; }
    uint32_t reference_time_ticks() const { return reference_time_ticks_; }
    // The reference time as the sender of the feedback counts it (wraps every 2^24 ticks).
    TimeDelta BaseTime() const { return kBaseTimeTick * static_cast<int64_t>(reference_time_ticks_); }
    // Every packet from the base on, in order, received or not.
    const std::vector<PacketStatus>& packets() const { return packets_; }
    size_t received_count() const { return received_count_; }

private:
    size_t SizeUpperBound(size_t statuses, size_t delta_bytes) const;
    std::vector<uint16_t> EncodeChunks() const;

    size_t max_packet_size_;
    uint16_t base_sequence_ = 0;
    uint32_t reference_time_ticks_ = 0;
    uint8_t feedback_sequence_number_ = 0;
    std::vector<PacketStatus> packets_;
    size_t received_count_ = 0;
    size_t delta_bytes_ = 0;
    // Where the next delta counts from while building: the last arrival as it was rounded.
    Timestamp last_arrival_ = Timestamp::MinusInfinity();
};

}  // namespace webrtc::rtcp
