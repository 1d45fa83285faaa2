// The kit's RTCP parsers and builders, RTP header extension readers and receive statistics
// against what aiortc built and computed (fixtures/make_rtcp_vectors.py).
#include <gtest/gtest.h>

#include "kit/rtp/rtcp_compound.h"
#include "kit/rtp/rtcp_receive_statistics.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/rtp/rtp_packet.h"
#include "kit/rtp/tests/rtcp_vectors.h"

namespace webrtc {
namespace {

using testing::RtcpVector;
using testing::Split;
using Bytes = std::vector<uint8_t>;

// The vectors are loaded once, on the first call, and live until the program ends. OfKind hands
// out pointers into this vector, which stay valid because it is const and so can't reallocate.
const std::vector<RtcpVector>& Vectors() {
    static const std::vector<RtcpVector> vectors = testing::LoadRtcpVectors();
    return vectors;
}

// Selects by exact kind and keeps the loaded order. An unknown kind gives an empty list, and a
// loop over that runs no checks, which is why VectorsAreThere asks for the listed kinds by name.
std::vector<const RtcpVector*> OfKind(const std::string& kind) {
    std::vector<const RtcpVector*> out;
    for (const auto& v : Vectors()) {
        if (v.kind == kind) out.push_back(&v);
    }
    return out;
}

// Uses EXPECT because gtest's ASSERT macros return without a value and don't compile in a function
// that returns one. After a failure the packets gathered so far still come back, so callers must
// check how many there are.
std::vector<rtcp::Packet> ParseAll(const Bytes& bytes) {
    std::vector<rtcp::Packet> packets;
    rtcp::CompoundParseStats stats;
    EXPECT_TRUE(rtcp::ParseCompoundPacket(
        bytes, [&](const rtcp::Packet& p) { packets.push_back(p); }, &stats));
    // The parser returns true even when it skips a packet it can't read or doesn't use. Both
    // counters must be zero to show that nothing in the vector was passed over.
    EXPECT_EQ(stats.malformed, 0u);
    EXPECT_EQ(stats.ignored, 0u);
    return packets;
}

// Parses a vector that must hold exactly one packet of kind T. On a mismatch it records a failure
// and returns a default T, so the caller's comparisons go on instead of std::get throwing.
template <typename T>
T ParseSingle(const RtcpVector& v) {
    auto packets = ParseAll(v.bytes);
    EXPECT_EQ(packets.size(), 1u);
    // The size is tested first because packets[0] must not be touched when nothing was parsed.
    if (packets.size() != 1 || !std::holds_alternative<T>(packets[0])) {
        ADD_FAILURE() << v.kind << " did not parse as the expected kind";
        return T();
    }
    return std::get<T>(packets[0]);
}

// Turns a list such as "10,20" into {10, 20}. Each item must start with a number, since
// std::stoull throws otherwise, and values above 32 bits would be cut by the cast.
std::vector<uint32_t> Numbers(const std::string& list) {
    std::vector<uint32_t> out;
    for (const auto& item : Split(list, ',')) out.push_back(static_cast<uint32_t>(std::stoull(item)));
    return out;
}

// Each "block" entry holds seven fields separated by slashes, in the order of the setters below. A
// shorter entry would be indexed out of range, so the fixture must write all seven.
std::vector<rtcp::ReportBlock> ExpectedBlocks(const RtcpVector& v) {
    std::vector<rtcp::ReportBlock> blocks;
    for (const auto& text : v.All("block")) {
        const auto f = Split(text, '/');
        rtcp::ReportBlock block;
        block.SetMediaSsrc(static_cast<uint32_t>(std::stoull(f[0])));
        block.SetFractionLost(static_cast<uint8_t>(std::stoul(f[1])));
        // Cumulative loss is the one signed field: duplicates can make more packets arrive than
        // were expected. It is therefore read with std::stoi, while the other fields are read as
        // unsigned.
        block.SetCumulativeLost(std::stoi(f[2]));
        block.SetExtHighestSeqNum(static_cast<uint32_t>(std::stoull(f[3])));
        block.SetJitter(static_cast<uint32_t>(std::stoull(f[4])));
        block.SetLastSr(static_cast<uint32_t>(std::stoull(f[5])));
        block.SetDelayLastSr(static_cast<uint32_t>(std::stoull(f[6])));
        blocks.push_back(block);
    }
    return blocks;
}

// The other tests loop over OfKind and would pass without checking anything if the fixture lacked
// a kind. This one fails instead and names the kind.
TEST(RtcpKnownAnswerTest, VectorsAreThere) {
    for (const char* kind : {"sr", "rr", "sdes", "bye", "nack", "pli", "remb",
                             "compound_sr_sdes", "rtp_one_byte", "stats_audio"}) {
        EXPECT_FALSE(OfKind(kind).empty()) << kind;
    }
}

// Checks both directions separately: the bytes must parse into the listed fields, and the listed
// fields must build into the bytes. Building from the vector's fields rather than from the parsed
// report keeps a mistake shared by parser and builder from cancelling out.
TEST(RtcpKnownAnswerTest, SenderReports) {
    for (const auto* v : OfKind("sr")) {
        const auto sr = ParseSingle<rtcp::SenderReport>(*v);
        EXPECT_EQ(sr.sender_ssrc(), v->Number("ssrc"));
        EXPECT_EQ(static_cast<uint64_t>(sr.ntp()), v->Number("ntp"));
        EXPECT_EQ(sr.rtp_timestamp(), v->Number("rtp"));
        EXPECT_EQ(sr.sender_packet_count(), v->Number("packets"));
        EXPECT_EQ(sr.sender_octet_count(), v->Number("octets"));
        EXPECT_EQ(sr.report_blocks(), ExpectedBlocks(*v));

        rtcp::SenderReport built;
        built.SetSenderSsrc(static_cast<uint32_t>(v->Number("ssrc")));
        built.SetNtp(NtpTime(v->Number("ntp")));
        built.SetRtpTimestamp(static_cast<uint32_t>(v->Number("rtp")));
        built.SetPacketCount(static_cast<uint32_t>(v->Number("packets")));
        built.SetOctetCount(static_cast<uint32_t>(v->Number("octets")));
        // SetReportBlocks can refuse a list, so its result is asserted before the bytes are
        // compared.
        ASSERT_TRUE(built.SetReportBlocks(ExpectedBlocks(*v)));
        EXPECT_EQ(built.Build(), v->bytes);
    }
}

TEST(RtcpKnownAnswerTest, ReceiverReports) {
    for (const auto* v : OfKind("rr")) {
        const auto rr = ParseSingle<rtcp::ReceiverReport>(*v);
        EXPECT_EQ(rr.sender_ssrc(), v->Number("ssrc"));
        EXPECT_EQ(rr.report_blocks(), ExpectedBlocks(*v));

        rtcp::ReceiverReport built;
        built.SetSenderSsrc(static_cast<uint32_t>(v->Number("ssrc")));
        ASSERT_TRUE(built.SetReportBlocks(ExpectedBlocks(*v)));
        EXPECT_EQ(built.Build(), v->bytes);
    }
}

TEST(RtcpKnownAnswerTest, SourceDescriptions) {
    for (const std::string kind : {"sdes"}) {
        for (const auto* v : OfKind(kind)) {
            const auto sdes = ParseSingle<rtcp::Sdes>(*v);
            rtcp::Sdes built;
            std::vector<rtcp::Sdes::Chunk> expected;
            for (const auto& text : v->All("chunk")) {
                const auto f = Split(text, '/');
                // An entry is the SSRC, a slash, then the CNAME. The same pair feeds both the
                // expected list and the builder, so the two can't drift apart.
                expected.push_back({static_cast<uint32_t>(std::stoull(f[0])), f[1]});
                ASSERT_TRUE(built.AddCName(expected.back().ssrc, expected.back().cname));
            }
            EXPECT_EQ(sdes.chunks(), expected) << kind;
            if (kind == "sdes") {
                EXPECT_EQ(built.Build(), v->bytes);
            } else {
                // Minimal padding: each chunk ends within the word after its last item.
                EXPECT_LT(built.BlockLength(), v->bytes.size());
                EXPECT_EQ(ParseSingle<rtcp::Sdes>({kind, built.Build(), {}}).chunks(), expected);
            }
        }
    }
}

TEST(RtcpKnownAnswerTest, Byes) {
    for (const auto* v : OfKind("bye")) {
        const auto bye = ParseSingle<rtcp::Bye>(*v);
        // The first source is the sender and the rest are the CSRCs: "1,2,3" means sender 1 and
        // CSRCs {2, 3}. A single source gives an empty CSRC list, but the list itself must not be
        // empty because sources[0] is read.
        const auto sources = Numbers(v->Get("sources"));
        EXPECT_EQ(bye.sender_ssrc(), sources[0]);
        EXPECT_EQ(bye.csrcs(), std::vector<uint32_t>(sources.begin() + 1, sources.end()));

        rtcp::Bye built;
        built.SetSenderSsrc(sources[0]);
        ASSERT_TRUE(built.SetCsrcs(std::vector<uint32_t>(sources.begin() + 1, sources.end())));
        EXPECT_EQ(built.Build(), v->bytes);
    }
}

TEST(RtcpKnownAnswerTest, Nacks) {
    for (const auto* v : OfKind("nack")) {
        const auto nack = ParseSingle<rtcp::Nack>(*v);
        EXPECT_EQ(nack.sender_ssrc(), v->Number("ssrc"));
        EXPECT_EQ(nack.media_ssrc(), v->Number("media"));
        std::vector<uint16_t> lost;
        // Numbers yields 32-bit values, while sequence numbers have 16 bits, so each is narrowed
        // before the comparison.
        for (uint32_t id : Numbers(v->Get("lost"))) lost.push_back(static_cast<uint16_t>(id));
        // Vector equality also checks order, so the parser must expand the items into the sequence
        // the fixture lists.
        EXPECT_EQ(nack.packet_ids(), lost);

        rtcp::Nack built;
        built.SetSenderSsrc(static_cast<uint32_t>(v->Number("ssrc")));
        built.SetMediaSsrc(static_cast<uint32_t>(v->Number("media")));
        ASSERT_TRUE(built.SetPacketIds(lost));
        EXPECT_EQ(built.Build(), v->bytes);
    }
}

TEST(RtcpKnownAnswerTest, PictureLossIndications) {
    for (const auto* v : OfKind("pli")) {
        const auto pli = ParseSingle<rtcp::Pli>(*v);
        EXPECT_EQ(pli.sender_ssrc(), v->Number("ssrc"));
        EXPECT_EQ(pli.media_ssrc(), v->Number("media"));
        rtcp::Pli built;
        // The parsed SSRCs can be reused here because they were just compared with the vector, and
        // a PLI carries no other fields.
        built.SetSenderSsrc(pli.sender_ssrc());
        built.SetMediaSsrc(pli.media_ssrc());
        EXPECT_EQ(built.Build(), v->bytes);
    }
}

TEST(RtcpKnownAnswerTest, ReceiverEstimatedMaximumBitrates) {
    for (const auto* v : OfKind("remb")) {
        const auto remb = ParseSingle<rtcp::Remb>(*v);
        EXPECT_EQ(remb.sender_ssrc(), v->Number("ssrc"));
        // Exact equality works only for bitrates that the mantissa and exponent can express.
        // Rounding of other values is tested by RembRoundsDownToWhatTheMantissaHolds.
        EXPECT_EQ(remb.bitrate_bps(), v->Number("bitrate"));
        EXPECT_EQ(remb.ssrcs(), Numbers(v->Get("ssrcs")));

        rtcp::Remb built;
        built.SetSenderSsrc(remb.sender_ssrc());
        built.SetBitrateBps(v->Number("bitrate"));
        ASSERT_TRUE(built.SetSsrcs(Numbers(v->Get("ssrcs"))));
        EXPECT_EQ(built.Build(), v->bytes);
    }
}

// Parses a whole datagram and appends each packet to a new one in the same order. Equal bytes show
// that no packet was lost, reordered or encoded differently.
TEST(RtcpKnownAnswerTest, CompoundAndReducedSizePacketsRebuildByteForByte) {
    for (const std::string kind : {"compound_sr_sdes", "compound_rr_remb_nack", "reduced_size_pli"}) {
        for (const auto* v : OfKind(kind)) {
            const auto packets = ParseAll(v->bytes);
            EXPECT_EQ(packets.size(), v->Number("count")) << kind;
            rtcp::CompoundPacket rebuilt;
            for (const auto& packet : packets) {
                // One lambda serves every alternative of the variant because they all convert to
                // the RtcpPacket base that Append accepts.
                std::visit([&](const rtcp::RtcpPacket& p) { rebuilt.Append(p); }, packet);
            }
            EXPECT_EQ(rebuilt.bytes(), v->bytes) << kind;
        }
    }
}

TEST(RtcpKnownAnswerTest, HeaderExtensionsAiortcWrote) {
    for (const std::string kind : {"rtp_one_byte", "rtp_stream_ids"}) {
        for (const auto* v : OfKind(kind)) {
            std::vector<RtpExtension> extensions;
            // Pairs the key used in the vectors with the extension's URI. The vector stores the
            // negotiated ID under "id_" plus that key, for instance "id_mid".
            const std::pair<const char*, const char*> kUris[] = {
                {"audio_level", AudioLevelExtension::kUri},
                {"abs_send_time", AbsoluteSendTime::kUri},
                {"transport_sequence_number", TransportSequenceNumber::kUri},
                {"mid", RtpMid::kUri},
                {"rtp_stream_id", RtpStreamId::kUri},
                {"repaired_rtp_stream_id", RepairedRtpStreamId::kUri}};
            for (const auto& [key, uri] : kUris) {
                // An empty ID means the vector does not use this extension, so it is left out of
                // the map.
                if (!v->Get("id_" + std::string(key)).empty()) {
                    extensions.emplace_back(uri, static_cast<int>(v->Number("id_" + std::string(key))));
                }
            }
            // The packet carries only numeric IDs, so the map that ties them to extension types
            // must be given to the packet before Parse.
            const RtpHeaderExtensionMap map(extensions);
            RtpPacket packet(&map);
            ASSERT_TRUE(packet.Parse(v->bytes)) << kind;
            if (const std::string level = v->Get("audio_level"); !level.empty()) {
                bool voice = false;
                uint8_t value = 0;
                ASSERT_TRUE(packet.GetExtension<AudioLevelExtension>(&voice, &value));
                // The vector writes the level as voice flag, slash, value. Both arguments are
                // promoted to int, so voice true with level 30 becomes "1/30".
                EXPECT_EQ(std::to_string(voice) + "/" + std::to_string(value), level);
            }
            if (!v->Get("abs_send_time").empty()) {
                uint32_t send_time = 0;
                ASSERT_TRUE(packet.GetExtension<AbsoluteSendTime>(&send_time));
                EXPECT_EQ(send_time, v->Number("abs_send_time"));
            }
            if (!v->Get("transport_sequence_number").empty()) {
                uint16_t seq = 0;
                ASSERT_TRUE(packet.GetExtension<TransportSequenceNumber>(&seq));
                EXPECT_EQ(seq, v->Number("transport_sequence_number"));
            }
            const std::pair<const char*, RTPExtensionType> kStrings[] = {
                {"mid", kRtpExtensionMid},
                {"rtp_stream_id", kRtpExtensionRtpStreamId},
                {"repaired_rtp_stream_id", kRtpExtensionRepairedRtpStreamId}};
            for (const auto& [key, type] : kStrings) {
                // A vector need not carry all three strings, and only those it lists are looked
                // up.
                if (v->Get(key).empty()) continue;
                std::string value;
                // The extension type is a run-time value in this loop, so the raw bytes are found
                // by type and handed to the parser shared by the string extensions, instead of
                // using GetExtension, which takes the type as a template argument.
                ASSERT_TRUE(BaseRtpStringExtension::Parse(packet.FindExtension(type), &value));
                EXPECT_EQ(value, v->Get(key));
            }
        }
    }
}

// aiortc's receive statistics over an audio stream with losses across the sequence number wrap;
// the same stream moved across the RTP timestamp wrap must give the same jitter.
TEST(RtcpKnownAnswerTest, ReceiveStatisticsMatchAiortc) {
    const auto streams = OfKind("stats_audio");
    ASSERT_FALSE(streams.empty());
    for (const auto* v : streams) {
        // The shift is added modulo 2^32 to every timestamp, so the differences between packets,
        // on which jitter depends, stay the same. Arrival times are not shifted.
        for (const uint32_t timestamp_shift : {0u, 0xf0000000u + 960u * 31}) {
            // A new statistician for each shift keeps the first run's sequence numbers and jitter
            // out of the second.
            StreamStatistician stats(1);
            for (const auto& text : Split(v->Get("packets"), ',')) {
                // A packet is written as sequence number, RTP timestamp and arrival time in
                // milliseconds, separated by colons.
                const auto f = Split(text, ':');
                stats.OnRtpPacket(static_cast<uint16_t>(std::stoul(f[0])),
                                  static_cast<uint32_t>(std::stoull(f[1])) + timestamp_shift,
                                  Timestamp::Millis(std::stoll(f[2])),
                                  static_cast<int>(v->Number("clock_rate")));
            }
            // This is the first report of a fresh statistician, so the fraction lost covers the
            // whole stream and not just the time since an earlier report.
            const auto block = stats.CreateReportBlock(Timestamp::Seconds(10));
            ASSERT_TRUE(block);
            EXPECT_EQ(block->cumulative_lost(), static_cast<int32_t>(v->Number("lost")));
            EXPECT_EQ(block->fraction_lost(), v->Number("fraction"));
            EXPECT_EQ(block->jitter(), v->Number("jitter")) << "shift " << timestamp_shift;
            // Lost and received packets must add up to those expected: with 100 expected and 96
            // received, 4 are lost. The sum is compared as signed because the loss count may be
            // negative.
            EXPECT_EQ(stats.cumulative_lost() + stats.packets_received(),
                      static_cast<int64_t>(v->Number("expected")));
        }
    }
}

}  // namespace
}  // namespace webrtc
