/*
 * Frames RTCP packets inside a buffer: Parse checks one header against the bytes left, and
 * NextPacket then leads to the following header. A parsed header points into the buffer, which
 * must outlive it. Parse sets fields before its last checks, so they mean something only after it
 * returned true.
 */
#include "kit/rtp/rtcp_common_header.h"

namespace webrtc::rtcp {
namespace {
constexpr uint8_t kVersion = 2;
}  // namespace

bool CommonHeader::Parse(const uint8_t* buffer, size_t size) {
    if (!buffer || size < kHeaderSizeBytes || buffer[0] >> 6 != kVersion) return false;
    const bool has_padding = (buffer[0] & 0x20) != 0;
    count_or_format_ = buffer[0] & 0x1f;
    packet_type_ = buffer[1];
    // The length field counts 32-bit words after the header: 6 means 24 bytes.
    payload_size_ = 4 * static_cast<size_t>(buffer[2] << 8 | buffer[3]);
    payload_ = buffer + kHeaderSizeBytes;
    padding_size_ = 0;
    if (size - kHeaderSizeBytes < payload_size_) return false;
    if (has_padding) {
        if (payload_size_ == 0) return false;
        // The last byte of the packet counts the padding, itself included, so 0 is invalid.
        padding_size_ = payload_[payload_size_ - 1];
        if (padding_size_ == 0 || padding_size_ > payload_size_) return false;
        // The length field counts the padding; the payload is what precedes it.
        payload_size_ -= padding_size_;
    }
    return true;
}

bool IsValidRtcpCompound(const uint8_t* data, size_t size) {
    if (!data || size == 0) return false;
    const uint8_t* end = data + size;
    CommonHeader header;
    // Each success advances by at least the header's 4 bytes and not past end, so the walk
    // terminates.
    for (const uint8_t* at = data; at < end; at = header.NextPacket()) {
        if (!header.Parse(at, static_cast<size_t>(end - at))) return false;
    }
    return true;
}

std::optional<uint32_t> ParseRtcpSenderSsrc(const uint8_t* data, size_t size) {
    CommonHeader header;
    if (!header.Parse(data, size) || header.payload_size_bytes() < 4) return std::nullopt;
    const uint8_t* p = header.payload();
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

}  // namespace webrtc::rtcp
