#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kit/rtp/rtcp_ntp_time.h"
#include "kit/rtp/rtcp_packet.h"

namespace webrtc::rtcp {

// What a receiver says about one source it hears (RFC 3550 6.4.1).
class ReportBlock {
public:
    static constexpr size_t kLength = 24;
    static constexpr int32_t kMaxCumulativeLost = 0x7fffff;
    static constexpr int32_t kMinCumulativeLost = -0x800000;

    // `buffer` holds at least kLength bytes.
    void Parse(const uint8_t* buffer);
    void WriteTo(uint8_t* out) const;

    uint32_t source_ssrc() const { return source_ssrc_; }
    uint8_t fraction_lost() const { return fraction_lost_; }
    // Signed: duplicates can make it negative.
    int32_t cumulative_lost() const { return cumulative_lost_; }
    uint32_t extended_high_seq_num() const { return extended_high_seq_num_; }
    uint32_t jitter() const { return jitter_; }
    uint32_t last_sr() const { return last_sr_; }
    uint32_t delay_since_last_sr() const { return delay_since_last_sr_; }

    void SetMediaSsrc(uint32_t ssrc) { source_ssrc_ = ssrc; }
    void SetFractionLost(uint8_t fraction) { fraction_lost_ = fraction; }
    // Clamped to the 24-bit signed range the field holds.
    void SetCumulativeLost(int32_t lost);
    void SetExtHighestSeqNum(uint32_t seq) { extended_high_seq_num_ = seq; }
    void SetJitter(uint32_t jitter) { jitter_ = jitter; }
    void SetLastSr(uint32_t last_sr) { last_sr_ = last_sr; }
    void SetDelayLastSr(uint32_t delay) { delay_since_last_sr_ = delay; }

    bool operator==(const ReportBlock&) const = default;

private:
    uint32_t source_ssrc_ = 0;
    uint8_t fraction_lost_ = 0;
    int32_t cumulative_lost_ = 0;
    uint32_t extended_high_seq_num_ = 0;
    uint32_t jitter_ = 0;
    uint32_t last_sr_ = 0;
    uint32_t delay_since_last_sr_ = 0;
};

// The report blocks both report kinds carry, at most 31.
class ReportBlockList {
public:
    static constexpr size_t kMaxNumberOfReportBlocks = 31;

    const std::vector<ReportBlock>& report_blocks() const { return report_blocks_; }
    // False when the packet already holds the most blocks it can.
    bool AddReportBlock(const ReportBlock& block);
    // False (and nothing changed) for more than kMaxNumberOfReportBlocks.
    bool SetReportBlocks(std::vector<ReportBlock> blocks);

protected:
    bool ParseBlocks(const uint8_t* at, size_t available, size_t count);
    uint8_t* WriteBlocks(uint8_t* out) const;

    std::vector<ReportBlock> report_blocks_;
};

// SR, packet type 200: a sender's NTP and RTP clocks and counts, then report blocks.
class SenderReport : public RtcpPacket, public ReportBlockList {
public:
    static constexpr uint8_t kPacketType = kSenderReportType;
    static constexpr size_t kSenderInfoLength = 24;  // sender SSRC included

    bool Parse(const CommonHeader& packet);
    size_t BlockLength() const override;
    void WriteTo(uint8_t* out) const override;

    NtpTime ntp() const { return ntp_; }
    uint32_t rtp_timestamp() const { return rtp_timestamp_; }
    uint32_t sender_packet_count() const { return sender_packet_count_; }
    uint32_t sender_octet_count() const { return sender_octet_count_; }
    void SetNtp(NtpTime ntp) { ntp_ = ntp; }
    void SetRtpTimestamp(uint32_t timestamp) { rtp_timestamp_ = timestamp; }
    void SetPacketCount(uint32_t count) { sender_packet_count_ = count; }
    void SetOctetCount(uint32_t count) { sender_octet_count_ = count; }

private:
    NtpTime ntp_;
    uint32_t rtp_timestamp_ = 0;
    uint32_t sender_packet_count_ = 0;
    uint32_t sender_octet_count_ = 0;
};

// RR, packet type 201: report blocks from a participant that is not sending.
class ReceiverReport : public RtcpPacket, public ReportBlockList {
public:
    static constexpr uint8_t kPacketType = kReceiverReportType;

    bool Parse(const CommonHeader& packet);
    size_t BlockLength() const override;
    void WriteTo(uint8_t* out) const override;
};

}  // namespace webrtc::rtcp
