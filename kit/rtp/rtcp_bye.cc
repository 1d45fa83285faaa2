/*
 * Reads and writes the RTCP packet that announces sources leaving. Parse checks the whole payload
 * before it touches a member, so a refused packet leaves the object as it was. WriteTo fills
 * exactly BlockLength() bytes, so the two must change together and the caller's buffer must hold
 * that many.
 */
#include "kit/rtp/rtcp_bye.h"

#include <cstring>

#include "kit/rtp/rtcp_byte_io.h"

namespace webrtc::rtcp {

bool Bye::Parse(const CommonHeader& packet) {
    if (packet.type() != kPacketType) return false;
    const size_t sources = packet.count();
    const size_t size = packet.payload_size_bytes();
    const uint8_t* p = packet.payload();
    if (size < 4 * sources) return false;
    std::string reason;
    // Bytes after the source list open with a length byte. With 1 source and 12 payload bytes,
    // p[4] is that length and at most 7 may follow it.
    if (size > 4 * sources) {
        const size_t length = p[4 * sources];
        if (size - 4 * sources - 1 < length) return false;
        reason.assign(reinterpret_cast<const char*>(p + 4 * sources + 1), length);
    }
    // The first listed source is the sender, the rest are CSRCs; a count of 0 is accepted and
    // gives SSRC 0.
    sender_ssrc_ = sources > 0 ? ReadBE32(p) : 0;
    csrcs_.clear();
    for (size_t i = 1; i < sources; ++i) csrcs_.push_back(ReadBE32(p + 4 * i));
    reason_ = std::move(reason);
    return true;
}

bool Bye::SetCsrcs(std::vector<uint32_t> csrcs) {
    if (csrcs.size() > kMaxNumberOfCsrcs) return false;
    csrcs_ = std::move(csrcs);
    return true;
}

bool Bye::SetReason(std::string_view reason) {
    if (reason.size() > kMaxReasonLength) return false;
    reason_ = std::string(reason);
    return true;
}

size_t Bye::BlockLength() const {
    const size_t sources = 4 * (1 + csrcs_.size());
    // Length byte plus text, rounded up to whole words: 5 characters give 1 + 5 + 3 = 9, masked
    // down to 8.
    const size_t reason = reason_.empty() ? 0 : (1 + reason_.size() + 3) & ~size_t{3};
    return CommonHeader::kHeaderSizeBytes + sources + reason;
}

void Bye::WriteTo(uint8_t* out) const {
    const size_t length = BlockLength();
    WriteHeader(static_cast<uint8_t>(1 + csrcs_.size()), kPacketType, length, out);
    WriteBE32(out + 4, sender_ssrc_);
    uint8_t* at = out + 8;
    for (uint32_t csrc : csrcs_) {
        WriteBE32(at, csrc);
        at += 4;
    }
    if (!reason_.empty()) {
        // Clears the tail first, so the padding after the text is zero whatever the buffer held.
        std::memset(at, 0, static_cast<size_t>(out + length - at));
        at[0] = static_cast<uint8_t>(reason_.size());
        std::memcpy(at + 1, reason_.data(), reason_.size());
    }
}

}  // namespace webrtc::rtcp
