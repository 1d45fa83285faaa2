// Receive statistics per SSRC: sequence tracking across the wrap, restarts, duplicates, the
// fraction lost per report interval and the last sender report.
#include "kit/rtp/rtcp_receive_statistics.h"

#include <gtest/gtest.h>

namespace webrtc {
namespace {

constexpr int kClockRate = 90'000;

void Receive(StreamStatistician& stats, std::initializer_list<int> sequence_numbers,
             Timestamp at = Timestamp::Seconds(1)) {
    for (int seq : sequence_numbers) {
        stats.OnRtpPacket(static_cast<uint16_t>(seq), 0, at, kClockRate);
    }
}

TEST(StreamStatisticianTest, ExtendsTheHighestSequenceNumberAcrossTheWrap) {
    StreamStatistician stats(1);
    Receive(stats, {65533, 65534, 65535, 0, 2});
    EXPECT_EQ(stats.extended_highest_sequence_number(), 65536u + 2);
    EXPECT_EQ(stats.cumulative_lost(), 1);
    // Late packets from before the wrap change neither the highest number nor the cycles.
    Receive(stats, {65535, 1});
    EXPECT_EQ(stats.extended_highest_sequence_number(), 65536u + 2);
    EXPECT_EQ(stats.cumulative_lost(), -1) << "a duplicate counts as received";
}

TEST(StreamStatisticianTest, TakesTwoInSequenceToAcceptAJump) {
    StreamStatistician stats(1);
    Receive(stats, {100, 101, 102});
    // One stray packet far ahead is not counted ...
    Receive(stats, {20000});
    EXPECT_EQ(stats.extended_highest_sequence_number(), 102u);
    EXPECT_EQ(stats.packets_received(), 3);
    Receive(stats, {103});
    EXPECT_EQ(stats.extended_highest_sequence_number(), 103u);
    // ... two in a row mean the source restarted: counting begins again from the second.
    Receive(stats, {40000, 40001});
    EXPECT_EQ(stats.extended_highest_sequence_number(), 40001u);
    EXPECT_EQ(stats.packets_received(), 1);
    EXPECT_EQ(stats.cumulative_lost(), 0);
}

TEST(StreamStatisticianTest, FractionLostCoversOnlyTheLastInterval) {
    StreamStatistician stats(7);
    EXPECT_FALSE(stats.CreateReportBlock(Timestamp::Seconds(1))) << "nothing heard yet";
    // 10 expected, 7 received: 3/10 of 256.
    Receive(stats, {1, 2, 3, 5, 6, 9, 10});
    auto first = stats.CreateReportBlock(Timestamp::Seconds(1));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->source_ssrc(), 7u);
    EXPECT_EQ(first->fraction_lost(), 3 * 256 / 10);
    EXPECT_EQ(first->cumulative_lost(), 3);
    // Nothing lost in the next interval, and a late 4 makes up for one.
    Receive(stats, {11, 12, 4});
    auto second = stats.CreateReportBlock(Timestamp::Seconds(2));
    ASSERT_TRUE(second);
    EXPECT_EQ(second->fraction_lost(), 0);
    EXPECT_EQ(second->cumulative_lost(), 2);
    EXPECT_EQ(second->extended_high_seq_num(), 12u);
    EXPECT_FALSE(stats.heard_since_last_report());
}

TEST(StreamStatisticianTest, JitterFollowsTheArrivalSpread) {
    // 20 ms frames at 90 kHz; arrivals alternate 5 ms late and on time.
    StreamStatistician steady(1);
    StreamStatistician jittery(2);
    for (int i = 0; i < 200; ++i) {
        const auto rtp = static_cast<uint32_t>(0xffff0000u + 1800u * static_cast<uint32_t>(i));
        const Timestamp sent = Timestamp::Millis(1000 + 20 * i);
        steady.OnRtpPacket(static_cast<uint16_t>(i), rtp, sent, kClockRate);
        jittery.OnRtpPacket(static_cast<uint16_t>(i), rtp,
                            sent + TimeDelta::Millis(i % 2 ? 5 : 0), kClockRate);
    }
    EXPECT_EQ(steady.jitter(), 0u);
    // |D| is 450 every time; J converges to it.
    EXPECT_NEAR(jittery.jitter(), 450, 2);
}

TEST(StreamStatisticianTest, PacketsOfOneFrameDoNotAddJitter) {
    StreamStatistician stats(1);
    for (int frame = 0; frame < 50; ++frame) {
        // Five packets per frame, paced 2 ms apart, all with the frame's timestamp.
        for (int k = 0; k < 5; ++k) {
            stats.OnRtpPacket(static_cast<uint16_t>(frame * 5 + k), static_cast<uint32_t>(frame * 3000),
                              Timestamp::Millis(1000 + frame * 33 + 2 * k),
                              kClockRate);
        }
    }
    EXPECT_LT(stats.jitter(), 100u);
}

TEST(StreamStatisticianTest, ReportsLastSenderReportAndDelaySinceIt) {
    StreamStatistician stats(1);
    Receive(stats, {1});
    auto before = stats.CreateReportBlock(Timestamp::Seconds(1));
    ASSERT_TRUE(before);
    EXPECT_EQ(before->last_sr(), 0u);
    EXPECT_EQ(before->delay_since_last_sr(), 0u);

    stats.OnSenderReport(NtpTime(0x11223344, 0x55667788), Timestamp::Seconds(5));
    Receive(stats, {2});
    auto after = stats.CreateReportBlock(Timestamp::Seconds(5) + TimeDelta::Millis(1500));
    ASSERT_TRUE(after);
    EXPECT_EQ(after->last_sr(), 0x33445566u);
    EXPECT_EQ(after->delay_since_last_sr(), 65536u * 3 / 2);
}

TEST(ReceiveStatisticsTest, BlocksOnlyForStreamsHeardSinceTheLastReport) {
    ReceiveStatistics stats;
    const RtpHeaderExtensionMap map;
    auto packet = [&](uint32_t ssrc, uint16_t seq, Timestamp at) {
        // V=2, PT 96, then sequence number, timestamp 0 and SSRC.
        const uint8_t bytes[12] = {0x80, 96, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq), 0, 0,
                                   0, 0, static_cast<uint8_t>(ssrc >> 24), static_cast<uint8_t>(ssrc >> 16),
                                   static_cast<uint8_t>(ssrc >> 8), static_cast<uint8_t>(ssrc)};
        RtpPacketReceived received(&map, at);
        EXPECT_TRUE(received.Parse(bytes, sizeof(bytes)));
        stats.OnRtpPacket(received);
    };
    packet(0xaaaa, 1, Timestamp::Seconds(1));
    packet(0xbbbb, 1, Timestamp::Seconds(1));
    EXPECT_EQ(stats.CreateReportBlocks(Timestamp::Seconds(2)).size(), 2u);
    packet(0xbbbb, 2, Timestamp::Seconds(2));
    const auto blocks = stats.CreateReportBlocks(Timestamp::Seconds(3));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].source_ssrc(), 0xbbbbu);
    ASSERT_NE(stats.GetStatistician(0xaaaa), nullptr);
    EXPECT_EQ(stats.GetStatistician(0xcccc), nullptr);

    // A spray of SSRCs evicts the streams heard least recently instead of growing the table.
    for (uint32_t ssrc = 1; ssrc <= ReceiveStatistics::kMaxStreams; ++ssrc) {
        packet(ssrc, 1, Timestamp::Seconds(10));
    }
    EXPECT_EQ(stats.GetStatistician(0xaaaa), nullptr);
    EXPECT_LE(stats.CreateReportBlocks(Timestamp::Seconds(4), 1000).size(),
              ReceiveStatistics::kMaxStreams);
}

}  // namespace
}  // namespace webrtc
