#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kit/rtp/rtp_format.h"
#include "kit/rtp/rtp_header_extension_map.h"
#include "kit/rtp/rtp_packet.h"
#include "kit/rtp/rtp_packet_to_send.h"

namespace webrtc {
namespace test {

using Bytes = std::vector<uint8_t>;

inline Bytes ToBytes(std::span<const uint8_t> span) { return Bytes(span.begin(), span.end()); }

inline Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Bytes that count up from `seed`, so that misplaced or repeated pieces show.
inline Bytes Pattern(size_t size, uint8_t seed = 0) {
    Bytes out(size);
    for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(seed + i * 7 + i / 251);
    return out;
}

// Every packet the packetizer makes, each a whole RTP packet with sequence numbers from
// `first_seq` and the given timestamp.
inline std::vector<RtpPacketToSend> MakePackets(RtpPacketizer& packetizer, uint16_t first_seq = 1,
                                                uint32_t timestamp = 3000, uint8_t payload_type = 96) {
    std::vector<RtpPacketToSend> packets;
    while (packetizer.NumPackets() > 0) {
        RtpPacketToSend packet(nullptr);
        packet.SetPayloadType(payload_type);
        packet.SetSequenceNumber(static_cast<uint16_t>(first_seq + packets.size()));
        packet.SetTimestamp(timestamp);
        packet.SetSsrc(0x1234);
        if (!packetizer.NextPacket(&packet)) break;
        packets.push_back(std::move(packet));
    }
    return packets;
}

// An extension class of the shared shape whose value is any bytes, under `Type`'s slot in the
// map: to write values of any size with any id.
template <RTPExtensionType Type>
struct RawExtension {
    static constexpr RTPExtensionType kId = Type;
    static constexpr char kUri[] = "urn:example:raw";
    static bool Parse(std::span<const uint8_t> data, Bytes* value) {
        *value = ToBytes(data);
        return true;
    }
    static size_t ValueSize(const Bytes& value) { return value.size(); }
    static bool Write(std::span<uint8_t> data, const Bytes& value) {
        std::copy(value.begin(), value.end(), data.begin());
        return true;
    }
};

inline RtpPacket Parsed(const RtpPacketToSend& packet) {
    RtpPacket parsed;
    parsed.Parse(packet.data());
    return parsed;
}

}  // namespace test
}  // namespace webrtc
