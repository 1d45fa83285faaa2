/*
 * Cuts a VP8 frame into consecutive pieces and puts a copy of one descriptor before each. The
 * constructor writes the descriptor, takes its size off the packet limit and fixes all piece
 * sizes; NextPacket then moves an index into those sizes and a view of the unsent bytes forward
 * together. A header field out of range, or a limit no larger than the descriptor, leaves the size
 * list empty, and then no packet is made.
 */
#include "kit/rtp/rtp_format_vp8.h"

#include <algorithm>

namespace webrtc {
namespace {

// kXBit to kSBit belong to the descriptor's first byte, kIBit to kKBit to the extension byte and
// kMBit to the first picture id byte, which is why values repeat.
constexpr uint8_t kXBit = 0x80;
constexpr uint8_t kNBit = 0x20;
constexpr uint8_t kSBit = 0x10;
constexpr uint8_t kIBit = 0x80;
constexpr uint8_t kLBit = 0x40;
constexpr uint8_t kTBit = 0x20;
constexpr uint8_t kKBit = 0x10;
constexpr uint8_t kMBit = 0x80;
constexpr int kMaxPartitionId = 8;
constexpr int kMaxPictureId = 0x7fff;
constexpr int kMaxTemporalIdx = 3;
constexpr int kMaxKeyIdx = 0x1f;

}  // namespace

size_t RtpPacketizerVp8::WriteDescriptor(const RTPVideoHeaderVP8& header, bool start,
                                         std::span<uint8_t, kMaxDescriptorSize> out) {
    const bool has_picture_id = header.picture_id != kNoPictureId;
    const bool has_tl0 = header.tl0_pic_idx != kNoTl0PicIdx;
    const bool has_tid = header.temporal_idx != kNoTemporalIdx;
    const bool has_key_idx = header.key_idx != kNoKeyIdx;
    // An optional field is checked only when present, so its absent marker does not count as out
    // of range.
    if (header.partition_id < 0 || header.partition_id > kMaxPartitionId ||
        (has_picture_id && (header.picture_id < 0 || header.picture_id > kMaxPictureId)) ||
        (has_tl0 && (header.tl0_pic_idx < 0 || header.tl0_pic_idx > 0xff)) ||
        (has_tid && header.temporal_idx > kMaxTemporalIdx) ||
        (has_key_idx && (header.key_idx < 0 || header.key_idx > kMaxKeyIdx))) {
        return 0;
    }
    const bool extended = has_picture_id || has_tl0 || has_tid || has_key_idx;
    size_t size = 0;
    out[size++] = static_cast<uint8_t>((extended ? kXBit : 0) | (header.non_reference ? kNBit : 0) |
                                       (start ? kSBit : 0) | header.partition_id);
    if (!extended) return size;
    out[size++] = static_cast<uint8_t>((has_picture_id ? kIBit : 0) | (has_tl0 ? kLBit : 0) |
                                       (has_tid ? kTBit : 0) | (has_key_idx ? kKBit : 0));
    if (has_picture_id) {
        // The M bit announces the 15-bit form even for small ids: 0x1234 is written as 0x92, 0x34
        // and 5 as 0x80, 0x05.
        out[size++] = static_cast<uint8_t>(kMBit | header.picture_id >> 8);
        out[size++] = static_cast<uint8_t>(header.picture_id);
    }
    if (has_tl0) out[size++] = static_cast<uint8_t>(header.tl0_pic_idx);
    if (has_tid || has_key_idx) {
        // TID and Y share the byte with KEYIDX (RFC 7741 4.2); an absent half is zero.
        uint8_t byte = 0;
        // Temporal index 2 with layer_sync and key index 5 gives 0x80 | 0x20 | 0x05 = 0xa5.
        if (has_tid) byte |= static_cast<uint8_t>(header.temporal_idx << 6 | (header.layer_sync ? 0x20 : 0));
        if (has_key_idx) byte |= static_cast<uint8_t>(header.key_idx);
        out[size++] = byte;
    }
    return size;
}

RtpPacketizerVp8::RtpPacketizerVp8(std::span<const uint8_t> payload, PayloadSizeLimits limits,
                                   const RTPVideoHeaderVP8& header)
    : remaining_(payload), header_(header) {
    descriptor_size_ = WriteDescriptor(header_, true, descriptor_);
    if (descriptor_size_ == 0 || limits.max_payload_len <= descriptor_size_) return;
    // Clearing S later changes a bit but not the size, so one deduction holds for all packets: a
    // limit of 1200 with a 6-byte descriptor leaves 1194.
    limits.max_payload_len -= descriptor_size_;
    sizes_ = SplitAboutEqually(payload.size(), limits);
}

bool RtpPacketizerVp8::NextPacket(RtpPacketToSend* packet) {
    if (next_ >= sizes_.size()) return false;
    const size_t size = sizes_[next_];
    // S marks the start of the partition: only the frame's first packet.
    if (next_ == 1) descriptor_[0] &= static_cast<uint8_t>(~kSBit);
    uint8_t* out = packet->AllocatePayload(descriptor_size_ + size);
    // Neither next_ nor remaining_ has moved yet, so after a failure the next call makes the same
    // packet again.
    if (!out) return false;
    out = std::copy_n(descriptor_, descriptor_size_, out);
    std::copy_n(remaining_.begin(), size, out);
    remaining_ = remaining_.subspan(size);
    ++next_;
    packet->SetMarker(next_ == sizes_.size());
    return true;
}

}  // namespace webrtc
