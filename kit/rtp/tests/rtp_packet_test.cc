/*
 * Checks the reading side of RTP and RTCP against packets written out byte by byte, so the
 * expected values come from the wire layout and not from the kit's own writer. A packet is joined
 * from a header, an optional extension block and a payload, then parsed and compared getter by
 * getter. Extension ids get their meaning from an RtpHeaderExtensionMap, which is filled before a
 * packet is parsed with it. The later tests cover refused input, telling RTP from RTCP, compound
 * RTCP checks and the map's own registration rules. The tests share nothing but the constant
 * kHeader.
 */
#include "kit/rtp/rtp_packet.h"

#include <gtest/gtest.h>

#include "kit/rtp/rtcp_common_header.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/rtp/rtp_packet_received.h"
#include "kit/rtp/rtp_utils.h"

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// V=2, PT 111, seq 0x1234, timestamp 0x01020304, SSRC 0xAABBCCDD.
const Bytes kHeader = {0x80, 0x6f, 0x12, 0x34, 0x01, 0x02, 0x03, 0x04, 0xaa, 0xbb, 0xcc, 0xdd};

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Takes the packet by value, so the shared kHeader stays as it is. The packet must not be empty.
// The first byte holds the version in its top two bits, then padding 0x20, extension 0x10 and the
// CSRC count in the low four bits.
Bytes WithFirstByte(Bytes packet, uint8_t first) {
    packet[0] = first;
    return packet;
}

TEST(RtpPacketTest, ParsesFixedHeader) {
    // The second byte carries two fields: 0xe0 is the marker bit 0x80 plus payload type 0x60,
    // which is 96. The sequence number and timestamp sit at or near their maximum, so a sign
    // extension or a lost byte would show.
    const Bytes packet = Concat({{0x80, 0xe0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0, 0, 0, 1},
                                 {9, 8, 7}});
    RtpPacket rtp;
    ASSERT_TRUE(rtp.Parse(packet.data(), packet.size()));
    EXPECT_TRUE(rtp.Marker());
    EXPECT_EQ(rtp.PayloadType(), 96);
    EXPECT_EQ(rtp.SequenceNumber(), 0xffff);
    EXPECT_EQ(rtp.Timestamp(), 0xfffffffeu);
    EXPECT_EQ(rtp.Ssrc(), 1u);
    EXPECT_EQ(rtp.headers_size(), 12u);
    EXPECT_EQ(Bytes(rtp.payload().begin(), rtp.payload().end()), (Bytes{9, 8, 7}));
    EXPECT_TRUE(rtp.Csrcs().empty());
}

TEST(RtpPacketTest, ParsesCsrcsAndPadding) {
    // Two CSRCs, padding flag, 3 payload bytes and 4 padding bytes.
    const Bytes packet = Concat({WithFirstByte(kHeader, 0xa2), {0, 0, 0, 5, 0, 0, 0, 6},
                                 {1, 2, 3}, {0, 0, 0, 4}});
    RtpPacket rtp;
    ASSERT_TRUE(rtp.Parse(packet.data(), packet.size()));
    EXPECT_EQ(rtp.Csrcs(), (std::vector<uint32_t>{5, 6}));
    // 12 fixed bytes plus two CSRCs of 4 bytes each.
    EXPECT_EQ(rtp.headers_size(), 20u);
    EXPECT_EQ(rtp.payload_size(), 3u);
    // The last byte of the packet gives the padding length and counts itself, so {0, 0, 0, 4} is 4
    // bytes and the payload ends before them.
    EXPECT_EQ(rtp.padding_size(), 4u);
    EXPECT_EQ(rtp.SequenceNumber(), 0x1234);
    EXPECT_EQ(rtp.Ssrc(), 0xaabbccddu);
}

TEST(RtpPacketTest, ReadsOneByteExtensionsWithAudioLevel) {
    RtpHeaderExtensionMap map({{RtpExtension::kAudioLevelUri, 1}, {RtpExtension::kMidUri, 3}});
    // audio level id 1 (voice, 42 dBov), a padding byte, unregistered id 2 with two bytes, mid
    // id 3 "ab", then the stop id 15 followed by junk that must be ignored.
    const Bytes packet = Concat({WithFirstByte(kHeader, 0x90),
                                 {0xbe, 0xde, 0x00, 0x03},
                                 {0x10, 0x80 | 42, 0x00, 0x21, 7, 7, 0x31, 'a', 'b', 0xf0, 0x40, 0x99},
                                 {0xde, 0xad}});
    RtpPacket rtp(&map);
    ASSERT_TRUE(rtp.Parse(packet.data(), packet.size()));
    bool voice = false;
    uint8_t level = 0;
    ASSERT_TRUE(rtp.GetExtension<AudioLevelExtension>(&voice, &level));
    EXPECT_TRUE(voice);
    EXPECT_EQ(level, 42);
    const auto mid = rtp.FindExtension(kRtpExtensionMid);
    EXPECT_EQ(Bytes(mid.begin(), mid.end()), (Bytes{'a', 'b'}));
    // Raw lookup goes by id alone, so an element whose id is not in the map can still be read.
    EXPECT_EQ(rtp.GetRawExtension(2).size(), 2u);
    EXPECT_EQ(rtp.GetRawExtension(1).size(), 1u);
    // After the stop byte 0xf0 come 0x40 0x99, which would read as id 4 with one byte if parsing
    // went on.
    EXPECT_TRUE(rtp.GetRawExtension(4).empty()) << "read past the stop id";
    // 12 fixed bytes, 4 of block header and 12 of elements; the junk after the stop id still
    // belongs to the block and not to the payload.
    EXPECT_EQ(rtp.headers_size(), 28u);
    EXPECT_EQ(Bytes(rtp.payload().begin(), rtp.payload().end()), (Bytes{0xde, 0xad}));
}

TEST(RtpPacketTest, ReadsTwoByteExtensions) {
    RtpHeaderExtensionMap map;
    // Id 200 can only travel in the two-byte form, since a one-byte element has four bits for its
    // id.
    ASSERT_TRUE(map.RegisterByType(200, kRtpExtensionAudioLevel));
    ASSERT_TRUE(map.RegisterByType(5, kRtpExtensionMid));
    // id 200 audio level (no voice, 127), padding, id 5 with an empty value, id 17 with 3 bytes.
    const Bytes packet = Concat({WithFirstByte(kHeader, 0x90),
                                 {0x10, 0x00, 0x00, 0x03},
                                 {200, 1, 127, 0, 5, 0, 17, 3, 1, 2, 3, 0},
                                 {0x55}});
    RtpPacket rtp(&map);
    ASSERT_TRUE(rtp.Parse(packet.data(), packet.size()));
    // Starts at the opposite of the expected value, so the check below fails if the getter leaves
    // it untouched.
    bool voice = true;
    uint8_t level = 0;
    ASSERT_TRUE(rtp.GetExtension<AudioLevelExtension>(&voice, &level));
    EXPECT_FALSE(voice);
    EXPECT_EQ(level, 127);
    EXPECT_EQ(rtp.GetRawExtension(17).size(), 3u);
    // The element is present with no bytes, and this lookup gives the same empty result as for an
    // absent one.
    EXPECT_TRUE(rtp.FindExtension(kRtpExtensionMid).empty());
    EXPECT_EQ(rtp.payload_size(), 1u);
}

TEST(RtpPacketReceivedTest, KeepsArrivalTimeAndEcnAcrossCopies) {
    RtpHeaderExtensionMap map({{RtpExtension::kAudioLevelUri, 1}});
    const Bytes bytes = Concat({WithFirstByte(kHeader, 0x90), {0xbe, 0xde, 0x00, 0x01},
                                {0x10, 0x7f, 0x00, 0x00}, {1, 2}});
    RtpPacketReceived packet(&map, Timestamp::Millis(1234));
    // Set before parsing on purpose: Parse must keep the arrival time and the ECN mark, which do
    // not come from the packet bytes.
    packet.set_ecn(EcnMarking::kCe);
    ASSERT_TRUE(packet.Parse(CopyOnWriteBuffer(bytes.data(), bytes.size())));
    const RtpPacketReceived copy = packet;
    EXPECT_EQ(copy.arrival_time(), Timestamp::Millis(1234));
    EXPECT_EQ(copy.ecn(), EcnMarking::kCe);
    EXPECT_EQ(copy.Buffer(), CopyOnWriteBuffer(bytes.data(), bytes.size()));
    bool voice = true;
    uint8_t level = 0;
    ASSERT_TRUE(copy.GetExtension<AudioLevelExtension>(&voice, &level));
    EXPECT_FALSE(voice);
    EXPECT_EQ(level, 127);
    // A packet made without an arrival time reports minus infinity, not zero.
    EXPECT_EQ(RtpPacketReceived().arrival_time(), Timestamp::MinusInfinity());
}

TEST(RtpPacketTest, AudioLevelNeedsRegistrationAndOneByteValue) {
    // 0x11 is id 1 with two bytes, 0x05 and 0x06. The block is well formed, so both packets parse;
    // only the typed lookup refuses, first for want of a map and then because of the size.
    const Bytes packet = Concat({WithFirstByte(kHeader, 0x90), {0xbe, 0xde, 0x00, 0x01},
                                 {0x11, 0x05, 0x06, 0x00}});
    RtpHeaderExtensionMap map({{RtpExtension::kAudioLevelUri, 1}});
    bool voice;
    uint8_t level;
    RtpPacket unmapped;
    ASSERT_TRUE(unmapped.Parse(packet.data(), packet.size()));
    EXPECT_FALSE(unmapped.GetExtension<AudioLevelExtension>(&voice, &level));
    RtpPacket mapped(&map);
    ASSERT_TRUE(mapped.Parse(packet.data(), packet.size()));
    // A two-byte value is not an audio level.
    EXPECT_FALSE(mapped.GetExtension<AudioLevelExtension>(&voice, &level));
}

TEST(RtpPacketTest, IgnoresUnknownExtensionProfile) {
    // Profile 0x1234 is neither extension form. Its length of one word still says how much to
    // skip, so the payload is the single byte after it. Read as one-byte elements, 0x10 0x05 would
    // wrongly give an audio level.
    const Bytes packet = Concat({WithFirstByte(kHeader, 0x90), {0x12, 0x34, 0x00, 0x01},
                                 {0x10, 0x05, 0, 0}, {1}});
    RtpHeaderExtensionMap map({{RtpExtension::kAudioLevelUri, 1}});
    RtpPacket rtp(&map);
    ASSERT_TRUE(rtp.Parse(packet.data(), packet.size()));
    EXPECT_FALSE(rtp.HasExtension(kRtpExtensionAudioLevel));
    EXPECT_EQ(rtp.payload_size(), 1u);
}

TEST(RtpPacketTest, RejectsMalformedPackets) {
    // Each case breaks one length or value. 0x82 promises two CSRCs, but only 4 bytes follow. 0x13
    // is id 1 with four bytes at the very end of the block; the 9s after it are payload and must
    // not be taken as its value. A padding count of 0 is invalid because the count includes
    // itself, and 4 exceeds the 3 bytes left after the header.
    const std::pair<const char*, Bytes> cases[] = {
        {"empty", {}},
        {"short", Bytes(kHeader.begin(), kHeader.begin() + 11)},
        {"version 1", WithFirstByte(kHeader, 0x40)},
        {"csrc past end", Concat({WithFirstByte(kHeader, 0x82), {0, 0, 0, 1}})},
        {"extension header past end", Concat({WithFirstByte(kHeader, 0x90), {0xbe, 0xde}})},
        {"extension length past end",
         Concat({WithFirstByte(kHeader, 0x90), {0xbe, 0xde, 0x00, 0x02, 0x10, 1, 0, 0}})},
        {"one-byte element past block",
         Concat({WithFirstByte(kHeader, 0x90), {0xbe, 0xde, 0x00, 0x01, 0, 0, 0, 0x13}, {9, 9}})},
        {"two-byte element past block",
         Concat({WithFirstByte(kHeader, 0x90), {0x10, 0x00, 0x00, 0x01, 0, 0, 1, 9}, {9}})},
        {"two-byte header cut", Concat({WithFirstByte(kHeader, 0x90), {0x10, 0x00, 0x00, 0x01, 0, 0, 0, 1}})},
        {"zero padding", Concat({WithFirstByte(kHeader, 0xa0), {1, 2, 0}})},
        {"padding past payload", Concat({WithFirstByte(kHeader, 0xa0), {1, 2, 4}})},
    };
    for (const auto& [name, bytes] : cases) {
        RtpPacket rtp;
        EXPECT_FALSE(rtp.Parse(bytes.data(), bytes.size())) << name;
        // A refused packet must read as empty. Several cases hold a full fixed header with SSRC
        // 0xaabbccdd, so a zero here shows that no field was kept from the failed parse.
        EXPECT_EQ(rtp.size(), 0u) << name;
        EXPECT_EQ(rtp.Ssrc(), 0u) << name;
    }
}

TEST(RtpUtilsTest, ClassifiesRtpAndRtcp) {
    struct Case {
        Bytes bytes;
        RtpPacketType type;
    };
    // The second byte decides between the two kinds, and the cases sit on both sides of the
    // limits: 191 and 224 are RTP, 223 is RTCP. The minimum size depends on the kind: 11 bytes are
    // too few for RTP, while 4 are enough for RTCP and 3 are not.
    const Case cases[] = {
        {kHeader, RtpPacketType::kRtp},
        {Concat({{0x80, 0xc8}, Bytes(10)}), RtpPacketType::kRtcp},      // SR 200
        {{0x81, 0xc9, 0x00, 0x01}, RtpPacketType::kRtcp},               // RR, 4 bytes is enough
        {{0x80, 0xdf, 0, 0}, RtpPacketType::kRtcp},                     // 223
        {Concat({{0x80, 0xe0}, Bytes(10)}), RtpPacketType::kRtp},       // 224 = marker + PT 96
        {Concat({{0x80, 0xbf}, Bytes(10)}), RtpPacketType::kRtp},       // 191 = marker + PT 63
        {Bytes(kHeader.begin(), kHeader.begin() + 11), RtpPacketType::kUnknown},
        {{0x80, 0xc8, 0}, RtpPacketType::kUnknown},
        {WithFirstByte(kHeader, 0x00), RtpPacketType::kUnknown},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(InferRtpPacketType(cases[i].bytes.data(), cases[i].bytes.size()), cases[i].type)
            << i;
    }
    // These two readers get a pointer and no size, so the caller must already know that a whole
    // fixed header is there.
    EXPECT_EQ(ParseRtpSequenceNumber(kHeader.data()), 0x1234);
    EXPECT_EQ(ParseRtpSsrc(kHeader.data()), 0xaabbccddu);
}

TEST(RtcpTest, ValidatesCompoundPackets) {
    const Bytes rr = {0x80, 201, 0x00, 0x01, 0x11, 0x22, 0x33, 0x44};
    // The RTCP length field counts 32-bit words minus one, so 0x0002 means 12 bytes. 0xa1 is
    // version 2, the padding bit and a count of 1; the last byte says that 4 of the 8 bytes after
    // the header are padding.
    const Bytes sdes_padded = {0xa1, 202, 0x00, 0x02, 0x11, 0x22, 0x33, 0x44, 0x00, 0x00, 0x00, 0x04};
    // Packets are walked by their length fields, and the last must end exactly at the end of the
    // buffer. A length of 0 is a bare 4-byte header, which is valid unless the padding bit is set,
    // since there is then no byte to hold the padding count.
    const std::pair<Bytes, bool> cases[] = {
        {rr, true},
        {Concat({rr, sdes_padded}), true},
        {Concat({rr, {0x80, 206, 0x00, 0x00}}), true},
        {{}, false},
        {Concat({rr, {0x80}}), false},                                // trailing bytes
        {{0x80, 201, 0x00, 0x02, 1, 2, 3, 4}, false},                 // length past end
        {{0x40, 201, 0x00, 0x01, 1, 2, 3, 4}, false},                 // version 1
        {{0xa0, 201, 0x00, 0x01, 1, 2, 3, 0}, false},                 // zero padding
        {{0xa0, 201, 0x00, 0x01, 1, 2, 3, 9}, false},                 // padding past packet
        {{0xa0, 201, 0x00, 0x00}, false},                             // padding without payload
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(rtcp::IsValidRtcpCompound(cases[i].first.data(), cases[i].first.size()),
                  cases[i].second)
            << i;
    }
    rtcp::CommonHeader header;
    ASSERT_TRUE(header.Parse(sdes_padded.data(), sdes_padded.size()));
    EXPECT_EQ(header.type(), 202);
    EXPECT_EQ(header.count(), 1);
    EXPECT_EQ(header.payload_size_bytes(), 4u);
    EXPECT_EQ(header.packet_size(), 12u);
    EXPECT_EQ(rtcp::ParseRtcpSenderSsrc(rr.data(), rr.size()), 0x11223344u);
    const Bytes bye_empty = {0x80, 203, 0, 0};
    // The sender SSRC is the first word after the header, so a packet with only a header has none.
    EXPECT_EQ(rtcp::ParseRtcpSenderSsrc(bye_empty.data(), bye_empty.size()), std::nullopt);
}

TEST(RtpHeaderExtensionMapTest, RegistersByUriAndType) {
    // An unknown URI is passed over without stopping the list: id 2 stays unassigned and id 3
    // after it is still registered.
    RtpHeaderExtensionMap map({{RtpExtension::kAudioLevelUri, 1},
                               {"urn:example:unknown", 2},
                               {RtpExtension::kTransportSequenceNumberUri, 3}});
    EXPECT_EQ(map.GetId(kRtpExtensionAudioLevel), 1);
    EXPECT_EQ(map.GetType(2), kRtpExtensionNone);
    EXPECT_EQ(map.GetType(3), kRtpExtensionTransportSequenceNumber);
    EXPECT_TRUE(map.RegisterByUri(1, RtpExtension::kAudioLevelUri)) << "same pair again";
    EXPECT_FALSE(map.RegisterByUri(4, RtpExtension::kAudioLevelUri)) << "type already has an id";
    EXPECT_FALSE(map.RegisterByUri(1, RtpExtension::kMidUri)) << "id already taken";
    // Usable ids run from 1 to 255, so 0 and 256 are both refused.
    EXPECT_FALSE(map.RegisterByUri(0, RtpExtension::kMidUri));
    EXPECT_FALSE(map.RegisterByUri(256, RtpExtension::kMidUri));
    EXPECT_TRUE(map.RegisterByUri(255, RtpExtension::kMidUri));
    EXPECT_EQ(map.Deregister(RtpExtension::kAudioLevelUri), 1);
    EXPECT_FALSE(map.IsRegistered(kRtpExtensionAudioLevel));
    // Id 1 is free again by now; the refusal comes from the type, which may hold one id at a time.
    EXPECT_FALSE(map.RegisterByUri(1, RtpExtension::kMidUri)) << "mid keeps id 255";
    EXPECT_TRUE(map.RegisterByUri(4, RtpExtension::kAudioLevelUri));
}

}  // namespace
}  // namespace webrtc
