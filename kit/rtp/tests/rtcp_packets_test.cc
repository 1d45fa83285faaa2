// RTCP packets built by hand from RFC 3550, 4585, 5104, 3611 and the REMB draft: framing,
// malformed packets, and the encodings the known-answer vectors do not reach.
#include <gtest/gtest.h>

#include "kit/rtp/rtcp_compound.h"

namespace webrtc::rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

// Joins the parts in order without adding padding or fixing length fields, so a test can also use
// it to make broken input.
Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Keeps the verdict apart from the counters, because a compound can be valid as a whole while
// single packets in it are counted as malformed or ignored.
struct Parsed {
    bool valid = false;
    std::vector<Packet> packets;
    CompoundParseStats stats;
};

// Makes no expectations of its own, so tests can also pass it input that must be refused.
Parsed Parse(const Bytes& bytes) {
    Parsed out;
    out.valid = ParseCompoundPacket(
        bytes, [&](const Packet& p) { out.packets.push_back(p); }, &out.stats);
    return out;
}

// Requires a valid compound with exactly one packet of kind T. Otherwise it records a failure and
// returns a default T, so that std::get can't throw.
template <typename T>
T Only(const Bytes& bytes) {
    const Parsed parsed = Parse(bytes);
    EXPECT_TRUE(parsed.valid);
    EXPECT_EQ(parsed.packets.size(), 1u);
    if (parsed.packets.size() != 1 || !std::holds_alternative<T>(parsed.packets[0])) {
        ADD_FAILURE() << "not the expected kind";
        return T();
    }
    return std::get<T>(parsed.packets[0]);
}

// A smallest good packet. The length field counts 32-bit words minus one, so 2 stands for 12
// bytes.
const Bytes kPli = {0x81, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2};

// A framing error anywhere voids the whole compound. The cases that start with kPli show that the
// good packet isn't delivered before the error behind it is found.
TEST(RtcpCompoundTest, RefusesBrokenFramingAndDeliversNothing) {
    // Each case breaks one framing rule. A length of 3 claims 16 bytes where 12 exist, and a
    // padding count of 9 exceeds the 8 bytes that follow the header.
    const struct {
        const char* name;
        Bytes bytes;
    } kCases[] = {
        {"empty", {}},
        {"version 1", {0x41, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}},
        {"length past the end", {0x81, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2}},
        {"trailing bytes after a whole packet", Concat({kPli, {0x80, 201}})},
        {"padding flag with zero padding count", {0xa1, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"padding longer than the packet", {0xa1, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 9}},
        {"a good packet, then a truncated header", Concat({kPli, {0x81, 206, 0}})},
    };
    for (const auto& c : kCases) {
        const Parsed parsed = Parse(c.bytes);
        EXPECT_FALSE(parsed.valid) << c.name;
        EXPECT_TRUE(parsed.packets.empty()) << c.name;
    }
}

// Here the framing is sound and only the contents are bad or of no use. The length field still
// tells where the next packet starts, so one such packet doesn't cost the others.
TEST(RtcpCompoundTest, SkipsMalformedAndUnusedPacketsButReadsTheRest) {
    // The contents contradict the counts or sizes they announce. The BYE counts two sources, but
    // its length of 1 leaves room for one. The REMB with exponent 63 and mantissa 65535 would need
    // more than 64 bits.
    const struct {
        const char* name;
        Bytes bytes;
        bool malformed;  // otherwise ignored
    } kCases[] = {
        {"SR announcing a block it lacks", {0x81, 200, 0, 6, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8,
                                            0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, true},
        {"RR without its SSRC", {0x80, 201, 0, 0}, true},
        {"SDES item running past the packet", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 9, 'a', 'b'}, true},
        {"SDES chunk without an end item", {0x81, 202, 0, 2, 0, 0, 0, 1, 1, 2, 'a', 'b'}, true},
        {"BYE reason past the packet", {0x81, 203, 0, 2, 0, 0, 0, 1, 9, 'a', 'b', 'c'}, true},
        {"BYE counting more sources than it has", {0x82, 203, 0, 1, 0, 0, 0, 1}, true},
        {"NACK without an item", {0x81, 205, 0, 2, 0, 0, 0, 1, 0, 0, 0, 2}, true},
        {"PLI without the media SSRC", {0x81, 206, 0, 1, 0, 0, 0, 1}, true},
        {"FIR without a request", {0x84, 206, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0}, true},
        {"REMB counting more SSRCs than it has",
         {0x8f, 206, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 2, 0, 0, 1, 0, 0, 0, 7}, true},
        {"REMB whose bitrate overflows 64 bits",
         {0x8f, 206, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 'R', 'E', 'M', 'B', 0, 0xfc, 0xff, 0xff}, true},
        {"XR block running past the packet", {0x80, 207, 0, 2, 0, 0, 0, 1, 4, 0, 0, 2}, true},
        {"XR receiver reference time of the wrong size",
         {0x80, 207, 0, 3, 0, 0, 0, 1, 4, 0, 0, 1, 0, 0, 0, 0}, true},
        {"XR DLRR not a whole number of items",
         {0x80, 207, 0, 3, 0, 0, 0, 1, 5, 0, 0, 1, 0, 0, 0, 0}, true},
        {"APP", {0x80, 204, 0, 2, 0, 0, 0, 1, 'n', 'a', 'm', 'e'}, false},
        {"application-layer feedback other than REMB",
         {0x8f, 206, 0, 3, 0, 0, 0, 1, 0, 0, 0, 0, 'G', 'O', 'O', 'G'}, false},
        {"TMMBR", {0x83, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0}, false},
        {"unknown packet type", {0x80, 210, 0, 0}, false},
    };
    for (const auto& c : kCases) {
        // The good PLI follows the bad packet, so finding it proves that the parser stepped over
        // exactly the right number of bytes.
        const Parsed parsed = Parse(Concat({c.bytes, kPli}));
        ASSERT_TRUE(parsed.valid) << c.name;
        ASSERT_EQ(parsed.packets.size(), 1u) << c.name;
        EXPECT_TRUE(std::holds_alternative<Pli>(parsed.packets[0])) << c.name;
        // Exactly one counter may move, which separates packets that are broken from well-formed
        // ones the kit doesn't read.
        EXPECT_EQ(parsed.stats.malformed, c.malformed ? 1u : 0u) << c.name;
        EXPECT_EQ(parsed.stats.ignored, c.malformed ? 0u : 1u) << c.name;
    }
}

TEST(RtcpCompoundTest, PaddingIsNotPartOfThePayload) {
    // An RR with one word of padding: three zero bytes and the count.
    const Bytes rr = {0xa0, 201, 0, 2, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 4};
    // The count of 4 includes its own byte, so the last word is dropped and only the SSRC remains
    // as payload.
    EXPECT_EQ(Only<ReceiverReport>(rr).sender_ssrc(), 0x12345678u);
    EXPECT_TRUE(Only<ReceiverReport>(rr).report_blocks().empty());
}

TEST(RtcpCompoundTest, SenderSsrcOfEveryKind) {
    Bye bye;
    bye.SetSenderSsrc(11);
    Remb remb;
    remb.SetSenderSsrc(12);
    CompoundPacket compound;
    // The two packets differ in kind and in SSRC, so an answer taken from the wrong packet would
    // show up.
    compound.Append(bye).Append(remb);
    const Parsed parsed = Parse(compound.bytes());
    ASSERT_EQ(parsed.packets.size(), 2u);
    EXPECT_EQ(SenderSsrcOf(parsed.packets[0]), 11u);
    EXPECT_EQ(SenderSsrcOf(parsed.packets[1]), 12u);
}

TEST(RtcpPacketsTest, NackPacksAcrossTheSequenceNumberWrap) {
    Nack nack;
    nack.SetSenderSsrc(1);
    nack.SetMediaSsrc(2);
    // The IDs are in sequence order, not numeric order: 0 follows 65535. Each item holds a first
    // ID and a 16-bit mask for the 16 IDs after it, with the lowest bit for the next one, so
    // 0x0007 adds three.
    const std::vector<uint16_t> ids = {65534, 65535, 0, 1, 15, 16, 40};
    ASSERT_TRUE(nack.SetPacketIds(ids));
    // 15 is 17 after 65534, one more than a bitmask reaches: it starts the next item.
    const Bytes expected = {0x81, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2,
                            0xff, 0xfe, 0x00, 0x07,  // 65534: 65535, 0, 1
                            0x00, 0x0f, 0x00, 0x01,  // 15: 16
                            0x00, 0x28, 0x00, 0x00}; // 40
    EXPECT_EQ(nack.Build(), expected);
    EXPECT_EQ(Only<Nack>(expected).packet_ids(), ids);
}

TEST(RtcpPacketsTest, FirRequests) {
    Fir fir;
    fir.SetSenderSsrc(0x01020304);
    ASSERT_TRUE(fir.AddRequestTo(0xaabbccdd, 7));
    // Two requests of 8 bytes follow the 12 bytes of header and SSRCs, 28 bytes in all, hence the
    // length of 6. The value 255 is the highest the one-byte sequence number can hold.
    ASSERT_TRUE(fir.AddRequestTo(0x11223344, 255));
    // RFC 5104 4.3.1: media source SSRC zero, then SSRC, sequence number and 24 reserved bits.
    const Bytes expected = {0x84, 206, 0, 6, 1, 2, 3, 4, 0, 0, 0, 0,
                            0xaa, 0xbb, 0xcc, 0xdd, 7, 0, 0, 0,
                            0x11, 0x22, 0x33, 0x44, 255, 0, 0, 0};
    EXPECT_EQ(fir.Build(), expected);
    const Fir parsed = Only<Fir>(expected);
    EXPECT_EQ(parsed.requests(), (std::vector<Fir::Request>{{0xaabbccdd, 7}, {0x11223344, 255}}));
    EXPECT_EQ(parsed.sender_ssrc(), 0x01020304u);
}

TEST(RtcpPacketsTest, ByeWithReason) {
    Bye bye;
    bye.SetSenderSsrc(5);
    ASSERT_TRUE(bye.SetCsrcs({6}));
    ASSERT_TRUE(bye.SetReason("done"));
    // The reason is a length byte and the text, zero-padded to a word.
    const Bytes expected = {0x82, 203, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6, 4, 'd', 'o', 'n', 'e', 0, 0, 0};
    EXPECT_EQ(bye.Build(), expected);
    const Bye parsed = Only<Bye>(expected);
    EXPECT_EQ(parsed.reason(), "done");
    EXPECT_EQ(parsed.csrcs(), std::vector<uint32_t>{6});
    // The reason's length is a single byte, so 255 characters is the limit and 256 must be
    // refused.
    EXPECT_FALSE(bye.SetReason(std::string(256, 'x')));
    // The header's source count has five bits and the sender takes one of the 31 places, which
    // leaves 30 for CSRCs.
    EXPECT_FALSE(bye.SetCsrcs(std::vector<uint32_t>(31, 1)));
}

TEST(RtcpPacketsTest, ExtendedReportsSkipBlocksTheyDoNotKnow) {
    ExtendedReports xr;
    xr.SetSenderSsrc(0x0a0b0c0d);
    xr.SetRrtr(NtpTime(0x0102030405060708));
    ASSERT_TRUE(xr.AddDlrrItem({0x11111111, 0x22222222, 0x33333333}));
    // A block's own length field counts the words after its header: 2 for the 8-byte NTP time and
    // 3 for one DLRR item of 12 bytes.
    const Bytes rrtr = {4, 0, 0, 2, 1, 2, 3, 4, 5, 6, 7, 8};
    const Bytes dlrr = {5, 0, 0, 3, 0x11, 0x11, 0x11, 0x11, 0x22, 0x22, 0x22, 0x22,
                        0x33, 0x33, 0x33, 0x33};
    EXPECT_EQ(xr.Build(), Concat({{0x80, 207, 0, 8, 0x0a, 0x0b, 0x0c, 0x0d}, rrtr, dlrr}));

    // A statistics summary block (type 6, 9 words) between the two is read past.
    const Bytes summary = Concat({{6, 0, 0, 9}, Bytes(36, 0xee)});
    const ExtendedReports parsed =
        Only<ExtendedReports>(Concat({{0x80, 207, 0, 18, 0x0a, 0x0b, 0x0c, 0x0d}, rrtr, summary, dlrr}));
    // Asserted first because the next line dereferences it.
    ASSERT_TRUE(parsed.rrtr());
    EXPECT_EQ(*parsed.rrtr(), NtpTime(0x0102030405060708));
    EXPECT_EQ(parsed.dlrr(), xr.dlrr());
}

TEST(RtcpPacketsTest, RembRoundsDownToWhatTheMantissaHolds) {
    // The mantissa has 18 bits: 262143 is the largest value that needs no exponent, and 262144 the
    // first that does. The last value fills all 64 bits.
    for (const uint64_t bitrate : {uint64_t{0}, uint64_t{262143}, uint64_t{262144},
                                   uint64_t{123456789}, uint64_t{1} << 40,
                                   uint64_t{0x3ffff} << 46}) {
        Remb remb;
        remb.SetBitrateBps(bitrate);
        const uint64_t parsed = Only<Remb>(remb.Build()).bitrate_bps();
        EXPECT_LE(parsed, bitrate);
        // Eighteen significant bits survive.
        EXPECT_GE(parsed, bitrate - (bitrate >> 17)) << bitrate;
    }
}

TEST(RtcpPacketsTest, ReportBlockClampsCumulativeLostToItsField) {
    ReportBlock block;
    // The field is a signed 24-bit number, from -8388608 to 8388607, so ten million is out of
    // range in both directions.
    block.SetCumulativeLost(10'000'000);
    EXPECT_EQ(block.cumulative_lost(), ReportBlock::kMaxCumulativeLost);
    block.SetCumulativeLost(-10'000'000);
    EXPECT_EQ(block.cumulative_lost(), ReportBlock::kMinCumulativeLost);
    ReceiverReport rr;
    ASSERT_TRUE(rr.AddReportBlock(block));
    // The negative limit must also survive the wire, which needs the parser to extend the sign
    // from 24 to 32 bits.
    EXPECT_EQ(Only<ReceiverReport>(rr.Build()).report_blocks()[0].cumulative_lost(),
              ReportBlock::kMinCumulativeLost);
    // One block is already in the report, so the loop starts at 1 and adds 30 more to reach 31.
    for (int i = 1; i < 31; ++i) ASSERT_TRUE(rr.AddReportBlock(block));
    EXPECT_FALSE(rr.AddReportBlock(block)) << "a report holds at most 31 blocks";
}

}  // namespace
}  // namespace webrtc::rtcp
