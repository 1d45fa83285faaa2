/*
 * Pins down the byte formats and parsers of the reflector transport: hello and data packets, peer
 * tags, endpoint host names and length-prefixed TCP frames. Encoder output is compared with fixed
 * hex vectors, and then fed, whole or with single bytes altered, to the decoders. Parsers run
 * through tables of input and expected status, with values on both sides of the limits. The tests
 * share only small helpers and the fixture constants; frame writers and readers, which keep state
 * between calls, are built anew where they are used.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include <wrtc/interfaces/raw_tcp_framing.hpp>
#include <wrtc/interfaces/reflector_endpoint.hpp>
#include <wrtc/interfaces/reflector_packets.hpp>

#include "fixtures/reflector_vectors.hpp"

namespace wrtc::interfaces::reflector {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes two digits at a time, so "0A1B" gives 0x0A and 0x1B, and a lone last digit is dropped.
// std::stoi throws on a pair that does not begin with a hex number, so such a vector stops the
// test instead of yielding wrong bytes.
Bytes from_hex(std::string_view hex) {
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return bytes;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Uses EXPECT_TRUE because the ASSERT form returns without a value and does not compile in a
// function that returns one. The fallback lets the caller carry on to its own checks without
// reading an empty optional.
PeerTag vector_tag() {
    const std::optional<PeerTag> tag = make_peer_tag(reflector_vectors::kPassword, reflector_vectors::kSuffix);
    EXPECT_TRUE(tag);
    return tag.value_or(PeerTag{});
}

TEST(ReflectorPacketsTest, EncodersMatchTheKnownAnswers) {
    const PeerTag tag = vector_tag();
    EXPECT_EQ(Bytes(tag.begin(), tag.end()), from_hex(reflector_vectors::kPeerTag));
    EXPECT_EQ(tag_suffix(tag), reflector_vectors::kSuffix);
    EXPECT_EQ(encode_udp_hello(tag), from_hex(reflector_vectors::kUdpHello));
    EXPECT_EQ(encode_udp_hello(tag).size(), kUdpHelloSize);
    EXPECT_EQ(encode_tcp_hello(tag), from_hex(reflector_vectors::kTcpHello));
    EXPECT_EQ(encode_tcp_hello(tag).size(), kTcpHelloSize);
    const Bytes payload = bytes_of(reflector_vectors::kPayload);
    const Bytes packet = encode_data_packet(tag, reflector_vectors::kDestination, payload);
    EXPECT_EQ(packet, from_hex(reflector_vectors::kDataPacket));
    EXPECT_EQ(packet.size(), 32u);  // 24 + 5 + 3 bytes of padding
}

TEST(ReflectorPacketsTest, DataPacketsArePaddedToFourBytes) {
    const PeerTag tag = vector_tag();
    for (size_t size : {0u, 1u, 3u, 4u, 5u, 8u}) {
        const Bytes packet = encode_data_packet(tag, 1, Bytes(size, 0xAB));
        // Rounds the payload up to a multiple of four: 5 becomes (5 + 3) / 4 * 4 = 8, while 4
        // stays 4 and 0 stays 0.
        EXPECT_EQ(packet.size(), kDataHeaderSize + (size + 3) / 4 * 4) << size;
        const DecodedPacket decoded = decode_packet(packet, tag);
        if (size == 0) {
            EXPECT_EQ(decoded.kind, DecodedPacket::Kind::NoData);
            continue;
        }
        ASSERT_EQ(decoded.kind, DecodedPacket::Kind::Data) << size;
        // The decoder reports the length that was encoded, not the padded one: 1 byte sent in a
        // 4-byte slot comes back as 1.
        EXPECT_EQ(decoded.payload.size(), size);
        EXPECT_EQ(decoded.senderSuffix, reflector_vectors::kSuffix);
    }
}

TEST(ReflectorPacketsTest, DecodeSortsPackets) {
    const PeerTag tag = vector_tag();
    const Bytes data = from_hex(reflector_vectors::kDataPacket);
    // Takes the packet by value, so each altered case starts from the same untouched bytes.
    const auto with = [](Bytes bytes, size_t at, uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    Bytes helloReply = from_hex(reflector_vectors::kUdpHello);
    Bytes headerOnly(data.begin(), data.begin() + 24);
    // 24 + 5 bytes, without the padding: the length tag must not exceed what arrived.
    Bytes exactLength = data;
    exactLength.resize(29);
    // Index 23 is the last byte of the 24-byte header and holds the low end of the payload length.
    // Claiming 6 when 29 - 24 = 5 bytes arrived must be refused, or the payload would reach past
    // the buffer.
    Bytes longerLength = with(exactLength, 23, 6);
    // All 32 bytes are present here, so a length of 8 still fits into 32 - 24. The decoder cannot
    // tell padding from payload and accepts it.
    Bytes paddingCounted = with(data, 23, 8);
    using Kind = DecodedPacket::Kind;
    struct Case {
        const char* name;
        Bytes packet;
        Kind kind;
    };
    // The pair at indexes 11 and 12 marks where the comparison of tags ends: the first 12 bytes
    // must match, while the 4 suffix bytes after them may differ, since they name the sender.
    // Likewise 15 bytes are too short to hold a tag, and 16 hold one with no data behind it.
    const Case cases[] = {
        {"empty", {}, Kind::TooShort},
        {"15 bytes", Bytes(data.begin(), data.begin() + 15), Kind::TooShort},
        {"shared tag differs", with(data, 11, 0x00), Kind::WrongPeerTag},
        {"own suffix bytes differ", with(data, 12, 0x99), Kind::Data},
        {"tag only", Bytes(data.begin(), data.begin() + 16), Kind::NoData},
        {"header only", headerOnly, Kind::NoData},
        {"hello reply", helloReply, Kind::NoData},
        {"hello reply with one byte off", with(helloReply, 27, 0xFE), Kind::InvalidSize},
        {"length one more than sent", longerLength, Kind::InvalidSize},
        {"length exactly what arrived", exactLength, Kind::Data},
        {"length covering the padding", paddingCounted, Kind::Data},
        {"data", data, Kind::Data},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_packet(c.packet, tag).kind, c.kind) << c.name;
    }
    const DecodedPacket decoded = decode_packet(data, tag);
    // A received packet names its sender where a sent one carries the sender's own suffix.
    EXPECT_EQ(decoded.senderSuffix, reflector_vectors::kSuffix);
    EXPECT_EQ(Bytes(decoded.payload.begin(), decoded.payload.end()), bytes_of(reflector_vectors::kPayload));
}

TEST(ReflectorPacketsTest, PeerTagNeedsSixteenBytesOfHex) {
    struct Case {
        std::string password;
        bool valid;
    };
    // Only 31 or 32 digits make 16 bytes. The rows with a space or a plus sign have the right
    // length, but a lenient conversion such as std::stoi would take " 8" or "+0" as a number, so
    // they check that each character must be a hex digit.
    const Case cases[] = {
        {"00112233445566778899aabbccddeeff", true},
        {"00112233445566778899AABBCCDDEEF", true},  // 31 digits: the last one is a byte of its own
        {"00112233445566778899aabbccddee", false},  // 30 digits
        {"00112233445566778899aabbccddeeff00", false},
        {"", false},
        {"00112233445566778899aabbccddeegg", false},
        {"0011223344556677 899aabbccddeeff", false},
        {"+0112233445566778899aabbccddeeff", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(make_peer_tag(c.password, 7).has_value(), c.valid) << c.password;
    }
    // The first 12 bytes come from the password and the last 4 are overwritten by the suffix, low
    // byte first: 0x01020304 is stored as 04 03 02 01. The lone 31st digit lies in the overwritten
    // part.
    const std::optional<PeerTag> odd = make_peer_tag("0011223344556677889900112233445", 0x01020304);
    ASSERT_TRUE(odd);
    EXPECT_EQ(Bytes(odd->begin(), odd->end()), from_hex("00112233445566778899001104030201"));
}

TEST(ReflectorPacketsTest, TagSuffixIsNeverZero) {
    // Two zeros must be drawn and thrown away before 9 is returned. The queue being empty
    // afterwards shows that exactly three draws were made.
    std::deque<uint32_t> draws = {0, 0, 9};
    EXPECT_EQ(draw_tag_suffix([&draws] {
                  const uint32_t value = draws.front();
                  draws.pop_front();
                  return value;
              }),
              9u);
    EXPECT_TRUE(draws.empty());
}

TEST(ReflectorEndpointTest, NamesRoundTrip) {
    EXPECT_EQ(format_endpoint_name(3, 4294967295u), "reflector-3-4294967295.reflector");
    EXPECT_EQ(format_endpoint_name(255, 1), "reflector-255-1.reflector");
    for (uint32_t suffix : {1u, 77u, 4294967295u}) {
        const ParsedEndpoint parsed = parse_endpoint_name(format_endpoint_name(3, suffix), 3);
        EXPECT_EQ(parsed.status, ParsedEndpoint::Status::Ok);
        EXPECT_EQ(parsed.suffix, suffix);
    }
}

TEST(ReflectorEndpointTest, AddressesCarryTheServerPort) {
    const webrtc::SocketAddress server("127.0.0.1", 599);
    // With false the address keeps only the name and stays unresolved; with true, as below, it
    // also carries the server's IP.
    const webrtc::SocketAddress own = endpoint_address(2, 10, server, false);
    EXPECT_EQ(own.hostname(), "reflector-2-10.reflector");
    EXPECT_EQ(own.port(), 599);
    EXPECT_TRUE(own.IsUnresolvedIP());
    EXPECT_EQ(own.ToString(), "reflector-2-10.reflector:599");

    const webrtc::SocketAddress sender = endpoint_address(2, 11, server, true);
    EXPECT_EQ(sender.hostname(), "reflector-2-11.reflector");
    EXPECT_EQ(sender.ipaddr(), server.ipaddr());
    EXPECT_EQ(sender.port(), 599);
    // Both senders have the same IP and port, so the host name is what tells them apart.
    EXPECT_NE(sender.hostname(), endpoint_address(2, 12, server, true).hostname());
}

TEST(ReflectorEndpointTest, ParseRefusesWithoutThrowing) {
    using Status = ParsedEndpoint::Status;
    struct Case {
        std::string host;
        Status status;
    };
    // The parser is asked for id 3. Another id or another ending means the name is not an endpoint
    // at all, while a matching frame around anything but a decimal number from 1 to 4294967295 is
    // a bad suffix.
    const Case cases[] = {
        {"reflector-3-12.reflector", Status::Ok},
        {"reflector-4-12.reflector", Status::NotEndpoint},
        {"reflector-33-12.reflector", Status::NotEndpoint},
        {"reflector-3-12.reflector.example", Status::NotEndpoint},
        {"10.0.0.1", Status::NotEndpoint},
        {"", Status::NotEndpoint},
        {"reflector-3-0.reflector", Status::BadSuffix},
        {"reflector-3-.reflector", Status::BadSuffix},
        {"reflector-3-4294967296.reflector", Status::BadSuffix},
        {"reflector-3-99999999999999999999.reflector", Status::BadSuffix},
        {"reflector-3--5.reflector", Status::BadSuffix},
        {"reflector-3-+5.reflector", Status::BadSuffix},
        {"reflector-3- 5.reflector", Status::BadSuffix},
        {"reflector-3-12abc.reflector", Status::BadSuffix},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_endpoint_name(c.host, 3).status, c.status) << c.host;
        // The name check looks at the frame alone, so it also answers true for names whose suffix
        // is bad. Callers still need the parse status before using the suffix.
        EXPECT_EQ(is_endpoint_name(c.host, 3), c.status != Status::NotEndpoint) << c.host;
    }
}

TEST(ReflectorEndpointTest, DecimalParser) {
    EXPECT_EQ(parse_decimal_uint32("0"), 0u);
    EXPECT_EQ(parse_decimal_uint32("007"), 7u);
    EXPECT_EQ(parse_decimal_uint32("4294967295"), 4294967295u);
    EXPECT_EQ(parse_decimal_uint32("4294967296"), std::nullopt);
    // This is ten times 2^64, which wraps to 0 in 64-bit arithmetic. Overflow therefore has to be
    // caught while digits are added, not by a range check at the end.
    EXPECT_EQ(parse_decimal_uint32("184467440737095516160"), std::nullopt);
    EXPECT_EQ(parse_decimal_uint32(""), std::nullopt);
    EXPECT_EQ(parse_decimal_uint32("1e3"), std::nullopt);
}

TEST(RawTcpFramingTest, OnlyTheFirstSentFrameCarriesTheMarker) {
    const Bytes payload = bytes_of(reflector_vectors::kPayload);
    RawTcpFrameWriter writer;
    EXPECT_EQ(writer.frame(payload), from_hex(reflector_vectors::kFirstTcpFrame));
    // Nothing was taken by the socket yet: the marker still leads the next attempt.
    EXPECT_EQ(writer.frame(payload), from_hex(reflector_vectors::kFirstTcpFrame));
    writer.mark_sent();
    EXPECT_EQ(writer.frame(payload), from_hex(reflector_vectors::kNextTcpFrame));
    // After mark_sent the overhead is the 4 length bytes alone. One payload byte past the maximum
    // gives an empty optional instead of a frame.
    EXPECT_EQ(writer.frame(Bytes(kMaxRawTcpPacketSize))->size(), kMaxRawTcpPacketSize + 4);
    EXPECT_FALSE(writer.frame(Bytes(kMaxRawTcpPacketSize + 1)));
}

// Marks the writer as sent first, so the result is a plain length and payload without the leading
// marker. The payload must not exceed kMaxRawTcpPacketSize, because the optional is dereferenced
// unchecked.
Bytes frame_of(const Bytes& payload) {
    RawTcpFrameWriter writer;
    writer.mark_sent();
    return *writer.frame(payload);
}

TEST(RawTcpFramingTest, ReaderDeliversWholeFramesAcrossReads) {
    const Bytes first = frame_of(bytes_of("one"));
    const Bytes second = frame_of(bytes_of("second packet"));
    const Bytes empty = frame_of({});
    Bytes stream = first;
    stream.insert(stream.end(), empty.begin(), empty.end());
    stream.insert(stream.end(), second.begin(), second.end());

    // Every split of the stream into two reads delivers the same three packets.
    for (size_t split = 0; split <= stream.size(); ++split) {
        // A fresh reader per split keeps bytes of one round out of the next. The stream is 7 + 4 +
        // 17 = 28 bytes long, and the splits at 0 and 28 also cover an empty read.
        RawTcpFrameReader reader;
        std::vector<std::string> delivered;
        const RawTcpDeliver deliver = [&delivered](std::span<const uint8_t> packet) {
            delivered.emplace_back(packet.begin(), packet.end());
        };
        const std::span<const uint8_t> all(stream);
        EXPECT_EQ(reader.feed(all.first(split), deliver), RawTcpFrameReader::Result::Ok);
        EXPECT_EQ(reader.feed(all.subspan(split), deliver), RawTcpFrameReader::Result::Ok);
        EXPECT_EQ(delivered, (std::vector<std::string>{"one", "", "second packet"})) << split;
        EXPECT_EQ(reader.buffered(), 0u);
    }
}

TEST(RawTcpFramingTest, ProcessInputLeavesPartialFrames) {
    const Bytes frame = frame_of(bytes_of("abcdef"));
    Bytes twoAndAHalf = frame;
    twoAndAHalf.insert(twoAndAHalf.end(), frame.begin(), frame.end());
    // Adds the 4 length bytes and 1 of the 6 payload bytes. Of the 25 bytes only 2 * 10 = 20 are
    // reported as consumed, and the caller has to keep the other 5 for the next read.
    twoAndAHalf.insert(twoAndAHalf.end(), frame.begin(), frame.begin() + 5);
    int packets = 0;
    // Starts as true so that the check below proves the function writes the flag even when nothing
    // is wrong.
    bool tooLong = true;
    EXPECT_EQ(process_raw_tcp_input(twoAndAHalf, [&packets](std::span<const uint8_t>) { ++packets; }, &tooLong),
              2 * frame.size());
    EXPECT_EQ(packets, 2);
    EXPECT_FALSE(tooLong);
}

TEST(RawTcpFramingTest, OversizedLengthBreaksTheStream) {
    struct Case {
        Bytes lengthBytes;
        RawTcpFrameReader::Result result;
    };
    // Lengths are stored low byte first: 04 00 01 00 is 4 + 65536 = 65540, the longest one
    // accepted.
    const Case cases[] = {
        {{0x04, 0x00, 0x01, 0x00}, RawTcpFrameReader::Result::Ok},            // 65540: waits
        {{0x05, 0x00, 0x01, 0x00}, RawTcpFrameReader::Result::FrameTooLong},  // 65541
        {{0xFF, 0xFF, 0xFF, 0xFF}, RawTcpFrameReader::Result::FrameTooLong},
    };
    for (const Case& c : cases) {
        RawTcpFrameReader reader;
        int packets = 0;
        const RawTcpDeliver deliver = [&packets](std::span<const uint8_t>) { ++packets; };
        Bytes stream = frame_of(bytes_of("ok"));
        stream.insert(stream.end(), c.lengthBytes.begin(), c.lengthBytes.end());
        EXPECT_EQ(reader.feed(stream, deliver), c.result);
        EXPECT_EQ(packets, 1) << "the frame before the bad length still arrives";
        if (c.result == RawTcpFrameReader::Result::FrameTooLong) {
            // Once a length is refused, the next frame boundary cannot be found. The reader drops
            // what it held and answers FrameTooLong from then on, even for a well-formed frame.
            EXPECT_EQ(reader.buffered(), 0u);
            EXPECT_EQ(reader.feed(frame_of(bytes_of("late")), deliver), RawTcpFrameReader::Result::FrameTooLong);
            EXPECT_EQ(packets, 1);
        } else {
            EXPECT_EQ(reader.buffered(), 4u);
            // Supplies the payload that the 4 buffered length bytes announced, which completes the
            // second packet.
            EXPECT_EQ(reader.feed(Bytes(kMaxRawTcpPacketSize, 1), deliver), RawTcpFrameReader::Result::Ok);
            EXPECT_EQ(packets, 2);
        }
    }
}

}  // namespace
}  // namespace wrtc::interfaces::reflector
