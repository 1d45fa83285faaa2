#include "kit/rtp/rtp_demuxer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace webrtc {
namespace {

constexpr uint8_t kOpus = 111;
constexpr uint8_t kVp8 = 100;

// Remembers the SSRCs of the packets it was handed.
class RecordingSink : public RtpPacketSinkInterface {
public:
    void OnRtpPacket(const RtpPacketReceived& packet) override { ssrcs.push_back(packet.Ssrc()); }
    std::vector<uint32_t> ssrcs;
};

RtpPacketReceived Packet(uint32_t ssrc, uint8_t payload_type) {
    // V=2, sequence number 1, timestamp 2, the SSRC, two bytes of payload.
    std::vector<uint8_t> bytes = {0x80, payload_type, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0xde, 0xad};
    for (int i = 0; i < 4; ++i) bytes[8 + i] = static_cast<uint8_t>(ssrc >> (24 - 8 * i));
    RtpPacketReceived packet;
    EXPECT_TRUE(packet.Parse(bytes));
    return packet;
}

// A receiving channel as the media channels register one: its MID, the SSRCs it was told of
// and the payload types it decodes.
RtpDemuxerCriteria Channel(const std::string& mid, std::initializer_list<uint32_t> ssrcs,
                           std::initializer_list<uint8_t> payload_types) {
    RtpDemuxerCriteria criteria(mid);
    criteria.ssrcs().insert(ssrcs.begin(), ssrcs.end());
    criteria.payload_types().insert(payload_types.begin(), payload_types.end());
    return criteria;
}

// Which sink took a packet of `ssrc`: the index in `sinks`, or -1 when it was dropped.
int Route(RtpDemuxer& demuxer, const std::vector<RecordingSink*>& sinks, uint32_t ssrc,
          uint8_t payload_type = kOpus) {
    std::vector<size_t> before;
    for (const RecordingSink* sink : sinks) before.push_back(sink->ssrcs.size());
    const bool taken = demuxer.OnRtpPacket(Packet(ssrc, payload_type));
    int receiver = -1;
    for (size_t i = 0; i < sinks.size(); ++i) {
        if (sinks[i]->ssrcs.size() != before[i]) {
            EXPECT_EQ(receiver, -1) << "two sinks took one packet";
            receiver = static_cast<int>(i);
        }
    }
    EXPECT_EQ(taken, receiver >= 0);
    return receiver;
}

// Two remote speakers in a group call. A's channel is the only one when B starts, so B's SSRC
// is first learned for A's channel by payload type; B's own channel, which names B's SSRC, must
// get B's packets from then on, also after A's channel has gone.
TEST(RtpDemuxerTest, ChannelNamingAnSsrcTakesItOverFromThePayloadTypeBinding) {
    constexpr uint32_t kA = 1111;
    constexpr uint32_t kB = 2222;
    RtpDemuxer demuxer;
    RecordingSink a;
    RecordingSink b;
    const std::vector<RecordingSink*> sinks = {&a, &b};
    ASSERT_TRUE(demuxer.AddSink(Channel("1111", {kA}, {kOpus}), &a));
    EXPECT_EQ(Route(demuxer, sinks, kA), 0);
    EXPECT_EQ(Route(demuxer, sinks, kB), 0) << "the only Opus channel takes an unknown SSRC";

    EXPECT_TRUE(demuxer.AddSink(Channel("2222", {kB}, {kOpus}), &b));
    EXPECT_EQ(Route(demuxer, sinks, kB), 1);
    EXPECT_EQ(Route(demuxer, sinks, kA), 0);

    ASSERT_TRUE(demuxer.RemoveSink(&a));
    EXPECT_EQ(Route(demuxer, sinks, kB), 1);
}

// The order in which a channel's descriptions arrive: first its local one (MID and payload
// types), then the remote one that adds the SSRC. B's SSRC may be learned in between.
TEST(RtpDemuxerTest, SsrcLearnedBeforeTheRemoteDescriptionIsTakenOver) {
    constexpr uint32_t kB = 2222;
    RtpDemuxer demuxer;
    RecordingSink a;
    RecordingSink b;
    const std::vector<RecordingSink*> sinks = {&a, &b};
    ASSERT_TRUE(demuxer.AddSink(Channel("1111", {1111}, {kOpus}), &a));
    EXPECT_EQ(Route(demuxer, sinks, kB), 0);
    ASSERT_TRUE(demuxer.AddSink(Channel("2222", {}, {kOpus}), &b));
    EXPECT_EQ(Route(demuxer, sinks, kB), 0) << "a learned binding lasts while nobody names it";

    ASSERT_TRUE(demuxer.RemoveSink(&b));
    EXPECT_TRUE(demuxer.AddSink(Channel("2222", {kB}, {kOpus}), &b));
    EXPECT_EQ(Route(demuxer, sinks, kB), 1);
}

TEST(RtpDemuxerTest, AnSsrcNamedByAnotherChannelIsRefused) {
    RtpDemuxer demuxer;
    RecordingSink a;
    RecordingSink b;
    const std::vector<RecordingSink*> sinks = {&a, &b};
    ASSERT_TRUE(demuxer.AddSink(Channel("a", {5}, {kOpus}), &a));
    EXPECT_FALSE(demuxer.AddSink(Channel("b", {5}, {kOpus}), &b));
    EXPECT_FALSE(demuxer.AddSink(Channel("a", {6}, {kOpus}), &b)) << "the MID is a's";
    EXPECT_EQ(Route(demuxer, sinks, 5), 0);
    EXPECT_EQ(demuxer.sink_count(), 1u);
}

// A learned SSRC goes with the channel that learned it: the next packet is routed anew.
TEST(RtpDemuxerTest, RemovingAChannelForgetsTheSsrcsItLearned) {
    constexpr uint32_t kUnknown = 7777;
    RtpDemuxer demuxer;
    RecordingSink a;
    RecordingSink c;
    const std::vector<RecordingSink*> sinks = {&a, &c};
    ASSERT_TRUE(demuxer.AddSink(Channel("a", {}, {kOpus}), &a));
    EXPECT_EQ(Route(demuxer, sinks, kUnknown), 0);
    ASSERT_TRUE(demuxer.RemoveSink(&a));
    EXPECT_EQ(Route(demuxer, sinks, kUnknown), -1);
    ASSERT_TRUE(demuxer.AddSink(Channel("c", {}, {kOpus}), &c));
    EXPECT_EQ(Route(demuxer, sinks, kUnknown), 1);
}

// A payload type says which channel an unknown SSRC belongs to only when one channel claims it.
TEST(RtpDemuxerTest, PayloadTypeBindsOnlyWhenOneChannelClaimsIt) {
    struct Case {
        const char* name;
        bool use_payload_type;
        uint8_t payload_type;
        int expected;
    };
    const Case cases[] = {
        {"two channels decode Opus", true, kOpus, -1},
        {"one channel decodes VP8", true, kVp8, 1},
        {"payload types are not used", false, kVp8, -1},
        {"nobody decodes it", true, 99, -1},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        RtpDemuxer demuxer;
        demuxer.set_use_payload_type(test.use_payload_type);
        RecordingSink a;
        RecordingSink b;
        const std::vector<RecordingSink*> sinks = {&a, &b};
        ASSERT_TRUE(demuxer.AddSink(Channel("a", {1}, {kOpus}), &a));
        ASSERT_TRUE(demuxer.AddSink(Channel("b", {2}, {kOpus, kVp8}), &b));
        EXPECT_EQ(Route(demuxer, sinks, 3, test.payload_type), test.expected);
        // An ambiguous packet binds nothing: once only one channel is left, it gets the SSRC.
        ASSERT_TRUE(demuxer.RemoveSink(&a));
        if (test.use_payload_type && test.payload_type == kOpus) {
            EXPECT_EQ(Route(demuxer, sinks, 3, test.payload_type), 1);
        }
    }
}

}  // namespace
}  // namespace webrtc
