// Transport-wide feedback packets: the chunk and delta encodings of the transport-cc draft,
// built by hand, and round trips over many arrival patterns.
#include "kit/rtp/rtcp_transport_feedback.h"

#include <gtest/gtest.h>

#include <random>

#include "kit/rtp/rtcp_compound.h"

namespace webrtc::rtcp {
namespace {

using Bytes = std::vector<uint8_t>;

TransportFeedback ParseFeedback(const Bytes& bytes, bool* ok) {
    CommonHeader header;
    TransportFeedback feedback;
    *ok = header.Parse(bytes.data(), bytes.size()) && header.packet_size() == bytes.size() &&
          feedback.Parse(header);
    return feedback;
}

// 65534 received 4 ms after the reference time, 65535 lost, 0 received 63.75 ms later, 1
// received 64 ms before that, then six lost: a two-bit vector for the first seven, a run of
// three lost, deltas 0x10 and 0xff in a byte each and -256 in two.
const Timestamp kReference = Timestamp::Millis(int64_t{0x123456} * 64);
const Bytes kHandMade = {0x8f, 205, 0, 6,          // RTPFB format 15, 7 words
                         0, 0, 0, 1, 0, 0, 0, 2,   // sender and media SSRC
                         0xff, 0xfe, 0, 10,        // base sequence, status count
                         0x12, 0x34, 0x56, 7,      // reference time, feedback count
                         0xd1, 0x80, 0x00, 0x03,   // 11 01 00 01 10 00 00 00; run of 3 lost
                         0x10, 0xff, 0xff, 0x00};  // deltas

TEST(TransportFeedbackTest, ParsesHandMadePacket) {
    bool ok = false;
    const TransportFeedback feedback = ParseFeedback(kHandMade, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(feedback.sender_ssrc(), 1u);
    EXPECT_EQ(feedback.media_ssrc(), 2u);
    EXPECT_EQ(feedback.base_sequence(), 65534);
    EXPECT_EQ(feedback.feedback_sequence_number(), 7);
    EXPECT_EQ(feedback.BaseTime(), TimeDelta::Millis(int64_t{0x123456} * 64));
    EXPECT_EQ(feedback.received_count(), 3u);
    std::vector<TransportFeedback::PacketStatus> expected = {
        {65534, true, 0x10}, {65535, false, 0}, {0, true, 0xff}, {1, true, -256}};
    for (uint16_t seq = 2; seq < 8; ++seq) expected.push_back({seq, false, 0});
    EXPECT_EQ(feedback.packets(), expected);
    EXPECT_EQ(feedback.packets()[3].delta(), TimeDelta::Millis(-64));
}

TEST(TransportFeedbackTest, BuildsTheSameBytes) {
    TransportFeedback feedback;
    feedback.SetSenderSsrc(1);
    feedback.SetMediaSsrc(2);
    feedback.SetFeedbackSequenceNumber(7);
    // Any time inside the 64 ms tick gives the same reference.
    feedback.SetBase(65534, kReference + TimeDelta::Millis(40));
    const Timestamp first = kReference + TimeDelta::Millis(4);
    ASSERT_TRUE(feedback.AddReceivedPacket(65534, first));
    const Timestamp second = first + TimeDelta::Micros(63'750);
    ASSERT_TRUE(feedback.AddReceivedPacket(0, second));
    ASSERT_TRUE(feedback.AddReceivedPacket(1, second - TimeDelta::Millis(64)));
    // The builder reports losses only before a received packet, so it makes the hand-made
    // packet without its six trailing losses: status count 4, no run chunk.
    const Bytes built = feedback.Build();
    EXPECT_EQ(feedback.packets().size(), 4u);
    const Bytes expected = {0x8f, 205, 0, 6, 0, 0, 0, 1, 0, 0, 0, 2, 0xff, 0xfe, 0, 4,
                            0x12, 0x34, 0x56, 7, 0xd1, 0x80, 0x10, 0xff, 0xff, 0x00, 0, 0};
    EXPECT_EQ(built, expected);
}

TEST(TransportFeedbackTest, ChoosesRunsAndVectors) {
    const struct {
        const char* name;
        std::vector<int> pattern;  // ticks since the previous arrival, or -1 for lost
        Bytes chunks;
    } kCases[] = {
        // Fourteen statuses of small deltas and losses fit one one-bit vector.
        {"one-bit vector", {1, -1, 1, 1, -1, -1, 1, 1, 1, 1, 1, 1, -1, 1},
         {0xac, 0xfd}},  // 1 0 10110011111101
        {"run of small deltas", std::vector<int>(20, 4), {0x20, 20}},
        // A large delta forces two-bit vectors; the tail of small ones is a run.
        {"large then small", {300, 1, -1, 300, 1, 1, 1, 2, 2, 2},
         {0xe4, 0x95, 0x20, 0x03}},  // 11 10 01 00 10 01 01 01; run of three small
        {"run longer than a chunk holds", std::vector<int>(8191 + 5, 0), {0x3f, 0xff, 0x20, 5}},
    };
    for (const auto& c : kCases) {
        TransportFeedback feedback;
        feedback.SetBase(100, Timestamp::Seconds(1));
        Timestamp at = Timestamp::Seconds(1);
        uint16_t seq = 100;
        for (int ticks : c.pattern) {
            if (ticks >= 0) {
                at += TransportFeedback::kDeltaTick * ticks;
                ASSERT_TRUE(feedback.AddReceivedPacket(seq, at)) << c.name;
            }
            ++seq;
        }
        const Bytes built = feedback.Build();
        ASSERT_GE(built.size(), 20 + c.chunks.size()) << c.name;
        EXPECT_EQ(Bytes(built.begin() + 20, built.begin() + 20 + static_cast<long>(c.chunks.size())),
                  c.chunks)
            << c.name;
        bool ok = false;
        EXPECT_EQ(ParseFeedback(built, &ok).packets(), feedback.packets()) << c.name;
        EXPECT_TRUE(ok) << c.name;
    }
}

TEST(TransportFeedbackTest, RefusesWhatItCannotCarry) {
    TransportFeedback feedback;
    const Timestamp t0 = Timestamp::Seconds(100);
    feedback.SetBase(65535, t0);
    ASSERT_TRUE(feedback.AddReceivedPacket(65535, t0));
    ASSERT_TRUE(feedback.AddReceivedPacket(1, t0 + TimeDelta::Millis(1)));  // 0 lost, wrapped
    EXPECT_FALSE(feedback.AddReceivedPacket(1, t0 + TimeDelta::Millis(2))) << "duplicate";
    EXPECT_FALSE(feedback.AddReceivedPacket(0, t0 + TimeDelta::Millis(2))) << "older";
    // Two bytes of 250 us ticks reach 8.19 s either way.
    EXPECT_FALSE(feedback.AddReceivedPacket(2, t0 + TimeDelta::Millis(1) + TimeDelta::Micros(8'192'000)));
    EXPECT_TRUE(feedback.AddReceivedPacket(2, t0 + TimeDelta::Millis(1) + TimeDelta::Micros(8'191'750)));
    EXPECT_FALSE(feedback.AddReceivedPacket(static_cast<uint16_t>(3 + 0x8000), t0 + TimeDelta::Seconds(9)))
        << "half the number range away reads as older";
    EXPECT_EQ(feedback.packets().size(), 4u);

    TransportFeedback small(64);
    small.SetBase(0, t0);
    uint16_t seq = 0;
    while (small.AddReceivedPacket(seq, t0 + TimeDelta::Seconds(1) * seq)) ++seq;
    EXPECT_GT(seq, 5);
    EXPECT_LE(small.Build().size(), 64u);
}

TEST(TransportFeedbackTest, RefusesMalformedPackets) {
    const struct {
        const char* name;
        Bytes bytes;
    } kCases[] = {
        {"no statuses", {0x8f, 205, 0, 4, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"chunks end before the count",
         {0x8f, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 20, 0, 0, 0, 0, 0x20, 0x05, 0, 0}},
        {"deltas end early",
         {0x8f, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0x40, 0x03, 1, 2}},
        {"reserved symbol in a run",
         {0x8f, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0x60, 0x01, 0, 0}},
        {"reserved symbol in a two-bit vector",
         {0x8f, 205, 0, 5, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 0, 0xf0, 0x00, 0, 0}},
        {"header cut short", {0x8f, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 1}},
    };
    for (const auto& c : kCases) {
        bool ok = true;
        ParseFeedback(c.bytes, &ok);
        EXPECT_FALSE(ok) << c.name;
    }
}

// Random arrival patterns with losses, reordering in time and long pauses, built and read back:
// the statuses and the arrival times, each within one tick of rounding that never accumulates.
TEST(TransportFeedbackTest, RoundTripsRandomPatterns) {
    std::mt19937 random(17);
    for (int round = 0; round < 200; ++round) {
        const uint16_t base = static_cast<uint16_t>(random());
        const Timestamp start = Timestamp::Micros(1'000'000 + random() % 10'000'000);
        TransportFeedback feedback;
        feedback.SetBase(base, start);
        std::vector<std::pair<uint16_t, Timestamp>> sent;
        Timestamp at = start;
        uint16_t seq = base;
        for (int i = 0; i < 300; ++i, ++seq) {
            const int kind = static_cast<int>(random() % 10);
            if (kind == 0) continue;  // lost
            const int64_t step_us = kind == 1   ? -static_cast<int64_t>(random() % 60'000)
                                    : kind == 2 ? static_cast<int64_t>(random() % 3'000'000)
                                                : static_cast<int64_t>(random() % 20'000);
            at += TimeDelta::Micros(step_us);
            if (!feedback.AddReceivedPacket(seq, at)) break;
            sent.emplace_back(seq, at);
        }
        bool ok = false;
        const TransportFeedback parsed = ParseFeedback(feedback.Build(), &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(parsed.packets(), feedback.packets());
        Timestamp arrival = Timestamp::Zero() + parsed.BaseTime();
        size_t next = 0;
        for (const auto& status : parsed.packets()) {
            if (!status.received) continue;
            arrival += status.delta();
            ASSERT_LT(next, sent.size());
            EXPECT_EQ(status.sequence_number, sent[next].first);
            EXPECT_LE((arrival - sent[next].second).Abs(), TransportFeedback::kDeltaTick / 2);
            ++next;
        }
        EXPECT_EQ(next, sent.size());
    }
}

}  // namespace
}  // namespace webrtc::rtcp
