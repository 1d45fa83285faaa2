/*
 * Encodes and decodes the packets exchanged with the reflector. A peer tag is the shared part of
 * the password followed by the peer's own suffix, and hellos carry it whole. A data packet has the
 * shared part, the destination's suffix, the sender's suffix, the payload length and the payload;
 * decode_packet checks and reads that same layout. Suffixes are little-endian, the length is
 * big-endian.
 */
#include <wrtc/interfaces/reflector_packets.hpp>

#include <algorithm>

namespace wrtc::interfaces::reflector {
namespace {

constexpr size_t kMinPacketSize = kPeerTagSize;
// A hello reply fills bytes 16 to 27 with 0xFF where a data packet has its header.
constexpr size_t kHelloMarkEnd = 28;
constexpr uint8_t kFill = 0xFF;
constexpr size_t kSenderSuffixOffset = 16;
constexpr size_t kLengthOffset = 20;
constexpr size_t kPadding = 4;

void append_le32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

void append_be32(std::vector<uint8_t>& out, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t read_le32(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
}

uint32_t read_be32(std::span<const uint8_t> bytes) {
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

std::optional<uint8_t> hex_digit(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
    return std::nullopt;
}

}  // namespace

std::optional<PeerTag> make_peer_tag(std::string_view password, uint32_t suffix) {
    std::vector<uint8_t> bytes;
    // Two digits make one byte; an odd last digit makes a byte by itself, so abc gives AB 0C.
    for (size_t i = 0; i < password.size(); i += 2) {
        uint8_t byte = 0;
        for (size_t j = i; j < std::min(i + 2, password.size()); ++j) {
            const std::optional<uint8_t> digit = hex_digit(password[j]);
            if (!digit) return std::nullopt;
            byte = static_cast<uint8_t>(byte << 4 | *digit);
        }
        bytes.push_back(byte);
    }
    if (bytes.size() != kPeerTagSize) return std::nullopt;
    PeerTag tag{};
    // The rest of the password's bytes give way to the suffix, which tells apart peers that share
    // a password.
    std::copy_n(bytes.begin(), kSharedTagSize, tag.begin());
    std::vector<uint8_t> suffixBytes;
    append_le32(suffixBytes, suffix);
    std::copy(suffixBytes.begin(), suffixBytes.end(), tag.begin() + kSharedTagSize);
    return tag;
}

uint32_t tag_suffix(const PeerTag& peerTag) {
    return read_le32(std::span<const uint8_t>(peerTag).subspan(kSharedTagSize));
}

// Zero is drawn again because parse_endpoint_name refuses it, and no peer could then send to this
// one. draw must give another value sooner or later, or this never returns.
uint32_t draw_tag_suffix(const std::function<uint32_t()>& draw) {
    uint32_t suffix = 0;
    while (suffix == 0) suffix = draw();
    return suffix;
}

std::vector<uint8_t> encode_udp_hello(const PeerTag& peerTag) {
    std::vector<uint8_t> packet(peerTag.begin(), peerTag.end());
    packet.insert(packet.end(), 12, kFill);
    packet.push_back(0xFE);
    packet.insert(packet.end(), 3, kFill);
    packet.insert(packet.end(), 7, 0x00);
    packet.push_back(0x7B);
    return packet;
}

std::vector<uint8_t> encode_tcp_hello(const PeerTag& peerTag) {
    std::vector<uint8_t> packet(peerTag.begin(), peerTag.end());
    packet.insert(packet.end(), 4, 0x00);
    return packet;
}

std::vector<uint8_t> encode_data_packet(const PeerTag& peerTag, uint32_t destinationSuffix,
                                        std::span<const uint8_t> payload) {
    std::vector<uint8_t> packet;
    packet.reserve(kDataHeaderSize + payload.size() + kPadding);
    packet.insert(packet.end(), peerTag.begin(), peerTag.begin() + kSharedTagSize);
    append_le32(packet, destinationSuffix);
    append_le32(packet, tag_suffix(peerTag));
    append_be32(packet, static_cast<uint32_t>(payload.size()));
    packet.insert(packet.end(), payload.begin(), payload.end());
    // Rounds up to a multiple of four: 29 bytes become 32, and 32 stay 32. The length field holds
    // the unpadded size, so the receiver can cut the zeros off.
    packet.resize((packet.size() + kPadding - 1) / kPadding * kPadding, 0x00);
    return packet;
}

DecodedPacket decode_packet(std::span<const uint8_t> packet, const PeerTag& peerTag) {
    DecodedPacket result;
    if (packet.size() < kMinPacketSize) return result;
    // Only the shared part is compared, because a data packet continues with the destination's
    // suffix.
    if (!std::equal(peerTag.begin(), peerTag.begin() + kSharedTagSize, packet.begin())) {
        result.kind = DecodedPacket::Kind::WrongPeerTag;
        return result;
    }
    // Tested before the length is read: in such a reply the length field is all 0xFF and would be
    // reported as an invalid size.
    const bool helloReply =
        packet.size() >= kHelloMarkEnd &&
        std::all_of(packet.begin() + kSenderSuffixOffset, packet.begin() + kHelloMarkEnd,
                    [](uint8_t byte) { return byte == kFill; });
    // A data packet with an empty payload is just the header, so it counts as NoData too.
    if (packet.size() <= kDataHeaderSize || helloReply) {
        result.kind = DecodedPacket::Kind::NoData;
        return result;
    }
    const uint32_t length = read_be32(packet.subspan(kLengthOffset));
    // The size is above the header size here, so the subtraction cannot wrap, whatever length the
    // packet claims. With 8 bytes after the header, 5 is accepted and 9 is not.
    if (packet.size() - kDataHeaderSize < length) {
        result.kind = DecodedPacket::Kind::InvalidSize;
        return result;
    }
    result.kind = DecodedPacket::Kind::Data;
    result.senderSuffix = read_le32(packet.subspan(kSenderSuffixOffset));
    // A view into packet, valid only as long as the buffer behind it.
    result.payload = packet.subspan(kDataHeaderSize, length);
    return result;
}

}  // namespace wrtc::interfaces::reflector
