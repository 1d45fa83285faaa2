/*
 * Checks the writing side: a packet is built through its setters and then compared byte for byte
 * or parsed back with RtpPacket. The setters work on one buffer, so adding CSRCs or extensions
 * after the payload has to shift what follows, and a change that cannot fit has to be refused. The
 * extension block is written in the one-byte or two-byte form depending on the ids and value sizes
 * in it. An extension can be set only if its type has an id in the map given to the packet.
 */
#include "kit/rtp/rtp_packet_to_send.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/rtp/rtp_header_extensions.h"
#include "kit/rtp/rtp_packet.h"
#include "rtp_packetizer_test_util.h"

namespace webrtc {
namespace {

using test::Bytes;
using test::ToBytes;

// A value of any length under the MID's slot in the map, to drive the one- and two-byte forms.
using RawExtension = test::RawExtension<kRtpExtensionMid>;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
// parse the caller goes on with an empty packet and its own checks fail too. Pass the map the
// packet was built with, or typed lookups find nothing.
RtpPacket Reparse(const RtpPacketToSend& built, const RtpHeaderExtensionMap* map) {
    RtpPacket parsed(map);
    EXPECT_TRUE(parsed.Parse(built.data()));
    return parsed;
}

TEST(RtpPacketToSendTest, HeaderFieldsParseBack) {
    RtpPacketToSend packet(nullptr);
    packet.SetMarker(true);
    packet.SetPayloadType(96);
    packet.SetSequenceNumber(0xfffe);
    packet.SetTimestamp(0x89abcdef);
    packet.SetSsrc(0x01020304);
    const uint32_t csrcs[] = {7, 0xffffffff};
    ASSERT_TRUE(packet.SetCsrcs(csrcs));
    ASSERT_TRUE(packet.SetPayload(Bytes{1, 2, 3}));
    // 0x82 is version 2 with a CSRC count of 2, and 0xe0 is the marker bit plus payload type 96.
    // The CSRCs follow the SSRC, 4 bytes each in network order.
    EXPECT_EQ(ToBytes(packet.data()),
              (Bytes{0x82, 0xe0, 0xff, 0xfe, 0x89, 0xab, 0xcd, 0xef, 1, 2, 3, 4, 0, 0, 0, 7,
                     0xff, 0xff, 0xff, 0xff, 1, 2, 3}));
    const RtpPacket parsed = Reparse(packet, nullptr);
    EXPECT_TRUE(parsed.Marker());
    EXPECT_EQ(parsed.PayloadType(), 96);
    EXPECT_EQ(parsed.SequenceNumber(), 0xfffe);
    EXPECT_EQ(parsed.Timestamp(), 0x89abcdefu);
    EXPECT_EQ(parsed.Ssrc(), 0x01020304u);
    EXPECT_EQ(parsed.Csrcs(), (std::vector<uint32_t>{7, 0xffffffff}));
    EXPECT_EQ(ToBytes(parsed.payload()), (Bytes{1, 2, 3}));
    EXPECT_EQ(packet.Csrcs(), parsed.Csrcs());
    // The CSRC count has four bits in the first byte, so 15 is the most a packet can carry.
    EXPECT_FALSE(packet.SetCsrcs(std::vector<uint32_t>(16, 1)));
    packet.SetMarker(false);
    // The top bit of this byte is the marker. It was just cleared, and an unmasked 0xff would set
    // it again.
    packet.SetPayloadType(0xff);  // seven bits only
    EXPECT_FALSE(packet.Marker());
    EXPECT_EQ(packet.PayloadType(), 0x7f);
}

TEST(RtpPacketToSendTest, ChoosesExtensionFormByIdsAndSizes) {
    struct Case {
        const char* name;
        int level_id;
        int raw_id;
        Bytes raw;
        Bytes block;  // the extension block the packet must carry
    };
    // One form holds for the whole block, so a single value that needs the two-byte form gives the
    // audio level a size byte too. The one-byte form fits ids 1 to 14 and sizes 1 to 16, as its
    // size nibble stores the size minus one. Elements are padded with zeros to whole words: in the
    // first case 2 + 3 bytes become 8, hence length 2; with 16 bytes, 2 + 17 become 20, hence
    // length 5. The level byte 0xaa is the voice bit 0x80 plus 42.
    const Case cases[] = {
        {"one-byte", 1, 3, {'a', 'b'}, {0xbe, 0xde, 0, 2, 0x10, 0xaa, 0x31, 'a', 'b', 0, 0, 0}},
        {"id above 14", 1, 15, {'a'}, {0x10, 0x00, 0, 2, 1, 1, 0xaa, 15, 1, 'a', 0, 0}},
        {"17 bytes", 2, 4, Bytes(17, 9),
         [] {
             Bytes b{0x10, 0x00, 0, 6, 2, 1, 0xaa, 4, 17};
             b.insert(b.end(), 17, 9);
             b.resize(28, 0);
             return b;
         }()},
        {"empty value", 1, 3, {}, {0x10, 0x00, 0, 2, 1, 1, 0xaa, 3, 0, 0, 0, 0}},
        {"16 bytes", 14, 13, Bytes(16, 5),
         [] {
             Bytes b{0xbe, 0xde, 0, 5, 0xe0, 0xaa, 0xdf};
             b.insert(b.end(), 16, 5);
             b.resize(24, 0);
             return b;
         }()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RtpHeaderExtensionMap map;
        ASSERT_TRUE(map.RegisterByType(c.level_id, kRtpExtensionAudioLevel));
        ASSERT_TRUE(map.RegisterByType(c.raw_id, kRtpExtensionMid));
        RtpPacketToSend packet(&map);
        ASSERT_TRUE(packet.SetExtension<AudioLevelExtension>(true, 42));
        ASSERT_TRUE(packet.SetExtension<RawExtension>(c.raw));
        ASSERT_TRUE(packet.SetPayload(Bytes{0x55}));
        // There are no CSRCs here, so the block starts right after the 12 fixed bytes and runs to
        // the end of the headers.
        EXPECT_EQ(ToBytes(packet.data().subspan(12, packet.headers_size() - 12)), c.block);
        const RtpPacket parsed = Reparse(packet, &map);
        bool voice = false;
        uint8_t level = 0;
        ASSERT_TRUE(parsed.GetExtension<AudioLevelExtension>(&voice, &level));
        EXPECT_TRUE(voice);
        EXPECT_EQ(level, 42);
        EXPECT_EQ(ToBytes(parsed.GetRawExtension(c.raw_id)), c.raw);
        EXPECT_EQ(ToBytes(parsed.payload()), Bytes{0x55});
    }
}

TEST(RtpPacketToSendTest, ExtensionsAfterPayloadMoveIt) {
    RtpHeaderExtensionMap map;
    ASSERT_TRUE(map.RegisterByType(1, kRtpExtensionAudioLevel));
    ASSERT_TRUE(map.RegisterByType(3, kRtpExtensionMid));
    RtpPacketToSend packet(&map);
    packet.SetSsrc(9);
    // Payload and padding go in first, so that each header change below has to move them.
    ASSERT_TRUE(packet.SetPayload(Bytes{1, 2, 3, 4, 5}));
    ASSERT_TRUE(packet.SetPadding(3));
    // Makes room for the element before its value is known; the extension already counts as
    // present.
    ASSERT_TRUE(packet.ReserveExtension<AudioLevelExtension>());
    EXPECT_TRUE(packet.HasExtension(kRtpExtensionAudioLevel));
    EXPECT_EQ(ToBytes(packet.payload()), (Bytes{1, 2, 3, 4, 5}));
    // A value written later lands in the reserved room; the size stays.
    const size_t size = packet.size();
    ASSERT_TRUE(packet.SetExtension<AudioLevelExtension>(false, 127));
    EXPECT_EQ(packet.size(), size);
    // Growing the block into the two-byte form moves payload and padding again.
    ASSERT_TRUE(packet.SetExtension<RawExtension>(Bytes(20, 7)));
    const uint32_t csrc[] = {0x11223344};
    // CSRCs sit before the extension block, so this shifts the block along with payload and
    // padding.
    ASSERT_TRUE(packet.SetCsrcs(csrc));
    const RtpPacket parsed = Reparse(packet, &map);
    EXPECT_EQ(ToBytes(parsed.payload()), (Bytes{1, 2, 3, 4, 5}));
    EXPECT_EQ(parsed.padding_size(), 3u);
    EXPECT_EQ(parsed.Csrcs(), std::vector<uint32_t>{0x11223344});
    bool voice = true;
    uint8_t level = 0;
    ASSERT_TRUE(parsed.GetExtension<AudioLevelExtension>(&voice, &level));
    EXPECT_FALSE(voice);
    EXPECT_EQ(level, 127);
    EXPECT_EQ(ToBytes(parsed.FindExtension(kRtpExtensionMid)), Bytes(20, 7));
    Bytes raw;
    ASSERT_TRUE(packet.GetExtension<RawExtension>(&raw));
    EXPECT_EQ(raw, Bytes(20, 7));

    // Taking the long value out goes back to the one-byte form; taking all out drops X.
    ASSERT_TRUE(packet.RemoveExtension(kRtpExtensionMid));
    // The block starts at 12 fixed bytes plus 4 for the CSRC, which is offset 16; 0xbe is the
    // first byte of the one-byte profile 0xbede.
    EXPECT_EQ(packet.data()[16], 0xbe) << "after the CSRC";
    ASSERT_TRUE(packet.RemoveExtension(kRtpExtensionAudioLevel));
    EXPECT_FALSE(packet.RemoveExtension(kRtpExtensionAudioLevel));
    // 0x10 is the extension bit. With no element left, the 4-byte block header goes too, or the
    // packet would announce an empty block.
    EXPECT_EQ(packet.data()[0] & 0x10, 0);
    EXPECT_EQ(packet.headers_size(), 16u) << "fixed header and CSRC";
    EXPECT_EQ(ToBytes(Reparse(packet, &map).payload()), (Bytes{1, 2, 3, 4, 5}));
}

TEST(RtpPacketToSendTest, RefusesWhatDoesNotFit) {
    RtpHeaderExtensionMap map;
    ASSERT_TRUE(map.RegisterByType(1, kRtpExtensionAudioLevel));
    // The second argument is the capacity in bytes. 20 is just enough for the audio level: 12
    // fixed bytes, 4 of block header, and a 2-byte element padded to 4.
    RtpPacketToSend packet(&map, 20);
    EXPECT_FALSE(packet.SetExtension<RawExtension>(Bytes{1})) << "not in the map";
    // The level shares its byte with the voice bit, which leaves seven bits and a maximum of 127.
    EXPECT_FALSE(packet.SetExtension<AudioLevelExtension>(true, 128)) << "level out of range";
    ASSERT_TRUE(packet.SetExtension<AudioLevelExtension>(true, 1));
    EXPECT_EQ(packet.FreeCapacity(), 0u);
    EXPECT_EQ(packet.AllocatePayload(1), nullptr);
    EXPECT_FALSE(packet.SetPadding(1));
    // An empty payload needs no room, so it succeeds even in a full packet.
    EXPECT_TRUE(packet.SetPayload({}));
    RtpPacketToSend roomy(&map, 40);
    // 12 + 28 bytes fill the capacity of 40, so the 8 bytes that the extension block needs are not
    // there.
    ASSERT_NE(roomy.AllocatePayload(28), nullptr);
    EXPECT_FALSE(roomy.SetExtension<AudioLevelExtension>(true, 1)) << "would push past capacity";
    // A refused change must leave the packet as it was: the payload keeps its size, and the header
    // size below shows that no part of a block was written.
    EXPECT_EQ(roomy.payload_size(), 28u);
    // The padding length is stored in a single byte, so 256 could not be written even if there
    // were room.
    EXPECT_FALSE(roomy.SetPadding(256));
    EXPECT_EQ(roomy.headers_size(), 12u);
}

}  // namespace
}  // namespace webrtc
