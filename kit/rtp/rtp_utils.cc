/*
 * Tells RTP from RTCP by a packet's size and first two bytes, and reads header fields at fixed
 * offsets without checking the size.
 */
#include "kit/rtp/rtp_utils.h"

namespace webrtc {
namespace {

constexpr size_t kMinRtpPacketSize = 12;
constexpr size_t kMinRtcpPacketSize = 4;
constexpr uint8_t kRtpUtilsVersion = 2;
constexpr uint8_t kFirstRtcpPacketType = 192;
constexpr uint8_t kLastRtcpPacketType = 223;

// Reads data[0], so callers test the pointer and size first.
bool HasRtpVersion(const uint8_t* data) { return data[0] >> 6 == kRtpUtilsVersion; }

}  // namespace

bool IsRtcpPacket(const uint8_t* data, size_t size) {
    // The second byte is compared whole. In RTP it holds marker and payload type, so a marked
    // packet of type 72 reads as 128 + 72 = 200 and counts as RTCP.
    return data && size >= kMinRtcpPacketSize && HasRtpVersion(data) &&
           data[1] >= kFirstRtcpPacketType && data[1] <= kLastRtcpPacketType;
}

bool IsRtpPacket(const uint8_t* data, size_t size) {
    return data && size >= kMinRtpPacketSize && HasRtpVersion(data) && !IsRtcpPacket(data, size);
}

RtpPacketType InferRtpPacketType(const uint8_t* data, size_t size) {
    if (IsRtcpPacket(data, size)) return RtpPacketType::kRtcp;
    if (IsRtpPacket(data, size)) return RtpPacketType::kRtp;
    return RtpPacketType::kUnknown;
}

uint16_t ParseRtpSequenceNumber(const uint8_t* data) {
    return static_cast<uint16_t>(data[2] << 8 | data[3]);
}

uint32_t ParseRtpSsrc(const uint8_t* data) {
    return static_cast<uint32_t>(data[8]) << 24 | static_cast<uint32_t>(data[9]) << 16 |
           static_cast<uint32_t>(data[10]) << 8 | data[11];
}

}  // namespace webrtc
