#pragma once

#include <cstddef>
#include <cstdint>

namespace webrtc {

enum class RtpPacketType { kRtp, kRtcp, kUnknown };

// With RTP and RTCP on one transport (RFC 5761), RTCP packet types 192..223 tell them apart.
bool IsRtcpPacket(const uint8_t* data, size_t size);
// An RTP version 2 packet of at least the fixed header size that is not RTCP.
bool IsRtpPacket(const uint8_t* data, size_t size);
RtpPacketType InferRtpPacketType(const uint8_t* data, size_t size);

// Header fields of a packet IsRtpPacket accepts.
uint16_t ParseRtpSequenceNumber(const uint8_t* data);
uint32_t ParseRtpSsrc(const uint8_t* data);

}  // namespace webrtc
