// The packets a reflector port exchanges with a reflector: the relay that forwards datagrams
// between the two sides of a private call matched by a 16-byte peer tag. No sockets here.
//
//   auto tag = reflector::make_peer_tag(credentials.password, suffix);   // nullopt: bad password
//   socket.send(reflector::encode_data_packet(*tag, peerSuffix, payload));
//   auto packet = reflector::decode_packet(received, *tag);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace wrtc::interfaces::reflector {

inline constexpr size_t kPeerTagSize = 16;
// Both sides share the first 12 bytes; the last 4 are each port's own suffix.
inline constexpr size_t kSharedTagSize = 12;
inline constexpr size_t kDataHeaderSize = 24;
inline constexpr size_t kUdpHelloSize = 40;
inline constexpr size_t kTcpHelloSize = 20;

using PeerTag = std::array<uint8_t, kPeerTagSize>;

// The password of the relay credentials read as hexadecimal (pairs of digits, a last single
// digit on its own), its first 12 bytes followed by the suffix in little-endian order. None
// unless the password is 31 or 32 hexadecimal digits.
std::optional<PeerTag> make_peer_tag(std::string_view password, uint32_t suffix);

// The suffix stored in the last 4 bytes of a peer tag.
uint32_t tag_suffix(const PeerTag& peerTag);

// The first draw that is not 0: a suffix of 0 would name no port.
uint32_t draw_tag_suffix(const std::function<uint32_t()>& draw);

std::vector<uint8_t> encode_udp_hello(const PeerTag& peerTag);
std::vector<uint8_t> encode_tcp_hello(const PeerTag& peerTag);
// The shared tag, the destination's suffix, this port's suffix, the payload length and the
// payload, padded with zeros to a multiple of 4 bytes.
std::vector<uint8_t> encode_data_packet(const PeerTag& peerTag, uint32_t destinationSuffix,
                                        std::span<const uint8_t> payload);

struct DecodedPacket {
    enum class Kind {
        TooShort,      // under 16 bytes: not from the reflector
        WrongPeerTag,  // another call's packet
        NoData,        // a hello reply or a bare header: proves the reflector is there
        InvalidSize,   // the length tag claims more bytes than arrived
        Data,
    };
    Kind kind = Kind::TooShort;
    uint32_t senderSuffix = 0;
    std::span<const uint8_t> payload;  // into the decoded packet
};

DecodedPacket decode_packet(std::span<const uint8_t> packet, const PeerTag& peerTag);

}  // namespace wrtc::interfaces::reflector
