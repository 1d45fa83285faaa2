#pragma once

#include <cstddef>
#include <cstdint>

namespace webrtc {

// What a datagram on a multiplexed 5-tuple is, from its first byte (RFC 7983).
enum class PacketKind { kStun, kDtls, kRtpOrRtcp, kOther };

inline PacketKind ClassifyPacket(const uint8_t* data, size_t size) {
    if (size == 0) return PacketKind::kOther;
    const uint8_t first = data[0];
    if (first <= 3) return PacketKind::kStun;
    if (first >= 20 && first <= 63) return PacketKind::kDtls;
    if (first >= 128 && first <= 191) return PacketKind::kRtpOrRtcp;
    return PacketKind::kOther;
}

}  // namespace webrtc
