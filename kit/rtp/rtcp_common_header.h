#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace webrtc::rtcp {

// The four-byte header every RTCP packet starts with (RFC 3550 6.4), and the packet it frames.
class CommonHeader {
public:
    static constexpr size_t kHeaderSizeBytes = 4;

    // False when the buffer does not hold one whole RTCP packet with valid padding.
    bool Parse(const uint8_t* buffer, size_t size);

    uint8_t type() const { return packet_type_; }
    // The five-bit field: a report count or a feedback message type.
    uint8_t count() const { return count_or_format_; }
    uint8_t fmt() const { return count_or_format_; }
    size_t payload_size_bytes() const { return payload_size_; }
    const uint8_t* payload() const { return payload_; }
    size_t packet_size() const { return kHeaderSizeBytes + payload_size_ + padding_size_; }
    // The next packet of a compound packet.
    const uint8_t* NextPacket() const { return payload_ + payload_size_ + padding_size_; }

private:
    uint8_t packet_type_ = 0;
    uint8_t count_or_format_ = 0;
    uint8_t padding_size_ = 0;
    size_t payload_size_ = 0;
    const uint8_t* payload_ = nullptr;
};

// True when the whole buffer is a sequence of well-formed RTCP packets.
bool IsValidRtcpCompound(const uint8_t* data, size_t size);
// The SSRC of the sender of the first packet, when the packet carries one.
std::optional<uint32_t> ParseRtcpSenderSsrc(const uint8_t* data, size_t size);

}  // namespace webrtc::rtcp
