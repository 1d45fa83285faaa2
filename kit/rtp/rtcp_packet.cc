/*
 * Gives packet kinds their shared wire plumbing: Build and AppendTo size a buffer by the virtual
 * BlockLength and have the virtual WriteTo fill it, and a WriteTo can call WriteHeader, or
 * WriteCommonFeedback for feedback, to put down the leading fields.
 */
#include "kit/rtp/rtcp_packet.h"

#include "kit/base/checks.h"
#include "kit/rtp/rtcp_byte_io.h"

namespace webrtc::rtcp {
namespace {
constexpr uint8_t kVersionBits = 2 << 6;
}  // namespace

std::vector<uint8_t> RtcpPacket::Build() const {
    std::vector<uint8_t> out;
    AppendTo(&out);
    return out;
}

void RtcpPacket::AppendTo(std::vector<uint8_t>* out) const {
    const size_t length = BlockLength();
    const size_t at = out->size();
    out->resize(at + length);
    // data() is read after the resize, which may have moved the buffer.
    WriteTo(out->data() + at);
}

void RtcpPacket::WriteHeader(uint8_t count_or_format, uint8_t packet_type, size_t block_length,
                             uint8_t* out) {
    RTC_DCHECK(block_length % 4 == 0 && block_length >= 4 && block_length <= kMaxPacketSize);
    RTC_DCHECK(count_or_format < 32);
    out[0] = static_cast<uint8_t>(kVersionBits | count_or_format);
    out[1] = packet_type;
    // The field counts words beyond the first: 32 bytes give 32 / 4 - 1 = 7, and kMaxPacketSize
    // gives 0xffff, the most that fits.
    WriteBE16(out + 2, static_cast<uint16_t>(block_length / 4 - 1));
}

bool FeedbackPacket::ParseCommonFeedback(const CommonHeader& packet) {
    if (packet.payload_size_bytes() < kCommonFeedbackLength) return false;
    sender_ssrc_ = ReadBE32(packet.payload());
    media_ssrc_ = ReadBE32(packet.payload() + 4);
    return true;
}

uint8_t* FeedbackPacket::WriteCommonFeedback(uint8_t format, uint8_t packet_type,
                                             size_t block_length, uint8_t* out) const {
    WriteHeader(format, packet_type, block_length, out);
    WriteBE32(out + 4, sender_ssrc_);
    WriteBE32(out + 8, media_ssrc_);
    return out + CommonHeader::kHeaderSizeBytes + kCommonFeedbackLength;
}

}  // namespace webrtc::rtcp
