/*
 * Converts sender and receiver reports between objects and wire bytes. Both kinds read or write
 * their own leading fields and leave the run of 24-byte blocks to ReportBlockList, which hands
 * each one to ReportBlock. Parsing checks type and size first and fills the blocks before the
 * other fields, so a refused packet leaves the object as it was. Writing relies on the caller's
 * buffer holding BlockLength() bytes.
 */
#include "kit/rtp/rtcp_reports.h"

#include <algorithm>

#include "kit/rtp/rtcp_byte_io.h"

namespace webrtc::rtcp {

// The loss count shares a word with the fraction: 24 bits of 0xfffffe become 0xfffffe00 after the
// shift up, and -2 after the signed shift down.
void ReportBlock::Parse(const uint8_t* buffer) {
    source_ssrc_ = ReadBE32(buffer);
    fraction_lost_ = buffer[4];
    // Sign-extend the 24-bit count.
    cumulative_lost_ = static_cast<int32_t>(ReadBE24(buffer + 5) << 8) >> 8;
    extended_high_seq_num_ = ReadBE32(buffer + 8);
    jitter_ = ReadBE32(buffer + 12);
    last_sr_ = ReadBE32(buffer + 16);
    delay_since_last_sr_ = ReadBE32(buffer + 20);
}

void ReportBlock::WriteTo(uint8_t* out) const {
    WriteBE32(out, source_ssrc_);
    out[4] = fraction_lost_;
    // The mask keeps the low 24 bits of the two's complement value, so -2 goes out as 0xfffffe.
    WriteBE24(out + 5, static_cast<uint32_t>(cumulative_lost_) & 0xffffff);
    WriteBE32(out + 8, extended_high_seq_num_);
    WriteBE32(out + 12, jitter_);
    WriteBE32(out + 16, last_sr_);
    WriteBE32(out + 20, delay_since_last_sr_);
}

// Without the clamp, WriteTo's mask would change the value: 0x800000 would be read back as
// -0x800000.
void ReportBlock::SetCumulativeLost(int32_t lost) {
    cumulative_lost_ = std::clamp(lost, kMinCumulativeLost, kMaxCumulativeLost);
}

bool ReportBlockList::AddReportBlock(const ReportBlock& block) {
    // The block count travels in the header's five-bit field, so a 32nd block could not be
    // announced.
    if (report_blocks_.size() >= kMaxNumberOfReportBlocks) return false;
    report_blocks_.push_back(block);
    return true;
}

bool ReportBlockList::SetReportBlocks(std::vector<ReportBlock> blocks) {
    if (blocks.size() > kMaxNumberOfReportBlocks) return false;
    report_blocks_ = std::move(blocks);
    return true;
}

bool ReportBlockList::ParseBlocks(const uint8_t* at, size_t available, size_t count) {
    // Checked before the resize, so a failure keeps the old list. Two blocks need 48 bytes; bytes
    // beyond the last block are accepted and ignored.
    if (available < count * ReportBlock::kLength) return false;
    report_blocks_.resize(count);
    for (auto& block : report_blocks_) {
        block.Parse(at);
        at += ReportBlock::kLength;
    }
    return true;
}

uint8_t* ReportBlockList::WriteBlocks(uint8_t* out) const {
    for (const auto& block : report_blocks_) {
        block.WriteTo(out);
        out += ReportBlock::kLength;
    }
    return out;
}

bool SenderReport::Parse(const CommonHeader& packet) {
    // The size test also keeps the subtraction below from wrapping to a huge available length.
    if (packet.type() != kPacketType || packet.payload_size_bytes() < kSenderInfoLength) {
        return false;
    }
    const uint8_t* p = packet.payload();
    // Anything after the report blocks is a profile-specific extension we do not use.
    if (!ParseBlocks(p + kSenderInfoLength, packet.payload_size_bytes() - kSenderInfoLength,
                     packet.count())) {
        return false;
    }
    sender_ssrc_ = ReadBE32(p);
    ntp_ = NtpTime(ReadBE64(p + 4));
    rtp_timestamp_ = ReadBE32(p + 12);
    sender_packet_count_ = ReadBE32(p + 16);
    sender_octet_count_ = ReadBE32(p + 20);
    return true;
}

size_t SenderReport::BlockLength() const {
    // Two blocks make 4 + 24 + 48 = 76 bytes.
    return CommonHeader::kHeaderSizeBytes + kSenderInfoLength +
           report_blocks_.size() * ReportBlock::kLength;
}

void SenderReport::WriteTo(uint8_t* out) const {
    WriteHeader(static_cast<uint8_t>(report_blocks_.size()), kPacketType, BlockLength(), out);
    // Offsets here are four higher than in Parse, which counts from the payload after the header.
    WriteBE32(out + 4, sender_ssrc_);
    WriteBE64(out + 8, static_cast<uint64_t>(ntp_));
    WriteBE32(out + 16, rtp_timestamp_);
    WriteBE32(out + 20, sender_packet_count_);
    WriteBE32(out + 24, sender_octet_count_);
    WriteBlocks(out + 28);
}

bool ReceiverReport::Parse(const CommonHeader& packet) {
    constexpr size_t kSsrcLength = 4;
    if (packet.type() != kPacketType || packet.payload_size_bytes() < kSsrcLength) return false;
    // With a count of zero this succeeds and empties the list, so a bare SSRC is a valid report.
    if (!ParseBlocks(packet.payload() + kSsrcLength, packet.payload_size_bytes() - kSsrcLength,
                     packet.count())) {
        return false;
    }
    sender_ssrc_ = ReadBE32(packet.payload());
    return true;
}

size_t ReceiverReport::BlockLength() const {
    return CommonHeader::kHeaderSizeBytes + 4 + report_blocks_.size() * ReportBlock::kLength;
}

void ReceiverReport::WriteTo(uint8_t* out) const {
    WriteHeader(static_cast<uint8_t>(report_blocks_.size()), kPacketType, BlockLength(), out);
    WriteBE32(out + 4, sender_ssrc_);
    WriteBlocks(out + 8);
}

}  // namespace webrtc::rtcp
