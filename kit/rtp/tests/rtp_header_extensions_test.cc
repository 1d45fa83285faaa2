// Header extension values written and read back at their limits, and the two-byte form.
#include "kit/rtp/rtp_header_extensions.h"

#include <gtest/gtest.h>

#include "kit/rtp/rtp_packet.h"

namespace webrtc {
namespace {

using Bytes = std::vector<uint8_t>;

// Writes header extension values to bytes and reads them back, with inputs chosen at the edges of
// each format: the largest and smallest value that fits, the first that does not, and buffers of
// the wrong length. Written() sizes a buffer with the extension's own ValueSize and returns what
// Write put there, so the fixed-size test compares plain byte lists. The refusal test calls Write
// and Parse directly, since it needs buffers that do not match. A hand-built packet then takes the
// two-byte form through the extension map and RtpPacket, and the last test ties URIs to type ids.
template <typename Extension, typename Value>
Bytes Written(Value value) {
    Bytes out(Extension::ValueSize(value));
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and cannot be
    // used in a function that returns Bytes.
    EXPECT_TRUE(Extension::Write(out, value));
    return out;
}

TEST(RtpHeaderExtensionsTest, FixedSizeValues) {
    EXPECT_EQ(Written<AbsoluteSendTime>(0xabcdefu), (Bytes{0xab, 0xcd, 0xef}));
    EXPECT_EQ(Written<TransportSequenceNumber>(uint16_t{0xfffe}), (Bytes{0xff, 0xfe}));
    // 24-bit two's complement, high byte first: -1 is 0xffffff and the minimum, -2^23, is
    // 0x800000.
    EXPECT_EQ(Written<TransmissionOffset>(-1), (Bytes{0xff, 0xff, 0xff}));
    EXPECT_EQ(Written<TransmissionOffset>(TransmissionOffset::kMin), (Bytes{0x80, 0, 0}));
    EXPECT_EQ(Written<TransmissionOffset>(TransmissionOffset::kMax), (Bytes{0x7f, 0xff, 0xff}));
    EXPECT_EQ(Written<VideoOrientation>(kVideoRotation_270), (Bytes{3}));

    int32_t offset = 0;
    // The top bit has to be sign-extended to 32 bits: 0x800001 reads as -8388607, not 8388609.
    ASSERT_TRUE(TransmissionOffset::Parse(Bytes{0x80, 0, 1}, &offset));
    EXPECT_EQ(offset, TransmissionOffset::kMin + 1);
    VideoRotation rotation = kVideoRotation_0;
    // Camera and flip bits do not change the rotation.
    ASSERT_TRUE(VideoOrientation::Parse(Bytes{0x0d}, &rotation));
    // 0x0d is 1101 in binary; the low two bits, 01, count quarter turns, which gives 90 degrees.
    EXPECT_EQ(rotation, kVideoRotation_90);
    uint8_t orientation = 0;
    // Read as a raw byte, the value keeps its low four bits, flip and camera included, and drops
    // the upper four: 0xfd becomes 0x0d.
    ASSERT_TRUE(VideoOrientation::Parse(Bytes{0xfd}, &orientation));
    EXPECT_EQ(orientation, 0x0d);
}

TEST(RtpHeaderExtensionsTest, RefusesValuesOfTheWrongSizeOrRange) {
    Bytes three(3), two(2), one(1);
    // 0x1000000 is 2^24, the first value that needs a 25th bit; the buffer has the right size, so
    // only the range can refuse it.
    EXPECT_FALSE(AbsoluteSendTime::Write(three, 0x1000000u));
    EXPECT_FALSE(AbsoluteSendTime::Write(two, 1u));
    EXPECT_FALSE(TransmissionOffset::Write(three, TransmissionOffset::kMax + 1));
    EXPECT_FALSE(TransmissionOffset::Write(three, TransmissionOffset::kMin - 1));
    EXPECT_FALSE(TransportSequenceNumber::Write(three, uint16_t{1}));
    // 0x10 sets bit 4, just above the four bits that the raw form can hold.
    EXPECT_FALSE(VideoOrientation::Write(one, uint8_t{0x10}));
    EXPECT_FALSE(VideoOrientation::Write(one, static_cast<VideoRotation>(45)));

    uint32_t send_time;
    uint16_t seq;
    int32_t offset;
    VideoRotation rotation;
    EXPECT_FALSE(AbsoluteSendTime::Parse(two, &send_time));
    EXPECT_FALSE(TransportSequenceNumber::Parse(three, &seq));
    EXPECT_FALSE(TransmissionOffset::Parse(two, &offset));
    EXPECT_FALSE(VideoOrientation::Parse(two, &rotation));

    std::string text;
    EXPECT_FALSE(RtpMid::Parse(Bytes{}, &text));
    EXPECT_FALSE(RtpMid::Parse(Bytes{0, 0}, &text)) << "only padding";
    EXPECT_FALSE(RtpStreamId::Parse(Bytes{'a', 0, 'b'}, &text)) << "a NUL inside";
    // NULs at the end are padding and are cut off, while one followed by more text makes the value
    // invalid.
    ASSERT_TRUE(RtpStreamId::Parse(Bytes{'h', 'i', 0}, &text));
    EXPECT_EQ(text, "hi");
    // The buffer matches the value's 256 bytes, so the length itself is what gets refused: a
    // one-byte length field ends at 255.
    Bytes long_value(256);
    EXPECT_FALSE(RtpMid::Write(long_value, std::string(256, 'm')));
    EXPECT_FALSE(RtpMid::Write(one, ""));
    EXPECT_FALSE(RepairedRtpStreamId::Write(two, "abc")) << "size must match the value";
}

TEST(RtpHeaderExtensionsTest, AbsoluteSendTimeIsSixPointEighteenSeconds) {
    // The unit is 2^-18 s, so 1.5 s is 1.5 * 0x40000 = 0x060000.
    EXPECT_EQ(AbsoluteSendTime::To24Bits(Timestamp::Millis(1500)), 0x060000u);
    EXPECT_EQ(AbsoluteSendTime::To24Bits(Timestamp::Seconds(64)), 0u) << "wraps after 64 s";
    // 127.999999 s is 63.999999 s after the wrap, about 0.26 units short of 2^24. The fraction
    // must be cut off: rounding to the nearest unit would give 2^24, which wraps to 0.
    EXPECT_EQ(AbsoluteSendTime::To24Bits(Timestamp::Seconds(64 + 63) + TimeDelta::Micros(999'999)),
              0xffffffu);
    // 1 us is below the resolution of 2^-18 s.
    EXPECT_EQ(AbsoluteSendTime::To24Bits(Timestamp::Micros(1'000'004)), 0x040001u);
}

TEST(RtpHeaderExtensionsTest, ReadsTwoByteHeaderExtensions) {
    // Ids 200 and 15 and a value of 25 bytes cannot be expressed in the one-byte form, whose ids
    // end at 14 and whose values end at 16 bytes.
    const RtpHeaderExtensionMap map({{RtpExtension::kMidUri, 200},
                                     {RtpExtension::kVideoRotationUri, 3},
                                     {RtpExtension::kTimestampOffsetUri, 15}});
    const std::string mid = "a-mid-longer-than-sixteen";
    // 0x90 is version 2 with the extension bit set. After the 12 fixed bytes come the two-byte
    // profile 0x1000 and a length that is still zero.
    Bytes packet = {0x90, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 2, 0x10, 0x00, 0, 0};
    const Bytes elements = [&] {
        Bytes e = {200, static_cast<uint8_t>(mid.size())};
        e.insert(e.end(), mid.begin(), mid.end());
        // Rotation (id 3, one byte), a lone zero as padding between elements, then the offset (id
        // 15, three bytes). The parser has to step over that zero without taking it for an id with
        // a length.
        for (uint8_t b : {3, 1, 0x01, 0, 15, 3, 0xff, 0xff, 0xfe}) e.push_back(b);
        while (e.size() % 4) e.push_back(0);
        return e;
    }();
    // The length counts 32-bit words: 2 + 25 + 9 = 36 bytes make 9.
    packet[15] = static_cast<uint8_t>(elements.size() / 4);
    packet.insert(packet.end(), elements.begin(), elements.end());
    packet.push_back(0x42);
    RtpPacket rtp(&map);
    ASSERT_TRUE(rtp.Parse(packet));
    std::string read_mid;
    ASSERT_TRUE(rtp.GetExtension<RtpMid>(&read_mid));
    EXPECT_EQ(read_mid, mid);
    VideoRotation rotation;
    ASSERT_TRUE(rtp.GetExtension<VideoOrientation>(&rotation));
    EXPECT_EQ(rotation, kVideoRotation_90);
    int32_t offset;
    ASSERT_TRUE(rtp.GetExtension<TransmissionOffset>(&offset));
    EXPECT_EQ(offset, -2);
    // Only the 0x42 is left as payload, so the extension block ended exactly where its length
    // said.
    EXPECT_EQ(rtp.payload_size(), 1u);
}

// Takes the URI and the id from the same class, so a URI listed under another type's id in the map
// fails here.
TEST(RtpHeaderExtensionsTest, UrisMapToTheirTypes) {
    EXPECT_EQ(RtpHeaderExtensionMap::TypeFromUri(AbsoluteSendTime::kUri), AbsoluteSendTime::kId);
    EXPECT_EQ(RtpHeaderExtensionMap::TypeFromUri(TransmissionOffset::kUri), TransmissionOffset::kId);
    EXPECT_EQ(RtpHeaderExtensionMap::TypeFromUri(TransportSequenceNumber::kUri),
              TransportSequenceNumber::kId);
    EXPECT_EQ(RtpHeaderExtensionMap::TypeFromUri(VideoOrientation::kUri), VideoOrientation::kId);
    EXPECT_EQ(RtpHeaderExtensionMap::TypeFromUri(RtpMid::kUri), RtpMid::kId);
    EXPECT_EQ(RtpHeaderExtensionMap::TypeFromUri(RtpStreamId::kUri), RtpStreamId::kId);
    EXPECT_EQ(RtpHeaderExtensionMap::TypeFromUri(RepairedRtpStreamId::kUri), RepairedRtpStreamId::kId);
}

}  // namespace
}  // namespace webrtc
