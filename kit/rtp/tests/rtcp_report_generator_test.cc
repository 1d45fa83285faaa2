// The report generator's schedule and contents, and the round-trip time two of them measure
// over a simulated path.
#include "kit/rtp/rtcp_report_generator.h"

#include <gtest/gtest.h>

namespace webrtc {
namespace {

// Drives the generator with made-up timestamps, so nothing waits on a real clock. The tests take
// reports either on schedule, through NextDeadline and OnTimeout, or at a chosen moment through
// BuildReport. The bytes go back through the compound parser, and the checks read the typed
// packets by position, with the sender or receiver report first. The last test joins two
// generators by handing one's parsed output to the other with path delays added to the times.
std::vector<rtcp::Packet> ParseAllReports(const std::vector<uint8_t>& bytes) {
    std::vector<rtcp::Packet> packets;
    // A parse failure fails the test but does not stop it: the packets handed over before the
    // failure are still returned.
    EXPECT_TRUE(
        rtcp::ParseCompoundPacket(bytes, [&](const rtcp::Packet& p) { packets.push_back(p); }));
    return packets;
}

// `stats` goes into the config as a plain pointer and may be null; callers declare the statistics
// before the generator so that they outlive it.
RtcpReportGenerator::Config MakeConfig(uint32_t ssrc, TimeDelta interval,
                                       ReceiveStatistics* stats = nullptr) {
    RtcpReportGenerator::Config config;
    config.local_ssrc = ssrc;
    config.cname = "cname-" + std::to_string(ssrc);
    config.report_interval = interval;
    config.receive_statistics = stats;
    // Moves the small test times into the NTP range: 10 s becomes 3,900,000,010 s, still below the
    // 2^32 s where NTP seconds wrap. The sender report test repeats this value and has to change
    // with it.
    config.ntp_offset = TimeDelta::Seconds(3'900'000'000);
    config.random_seed = ssrc;
    return config;
}

TEST(RtcpReportGeneratorTest, IntervalsAreRandomizedAroundTheNominalOne) {
    for (const TimeDelta interval :
         {RtcpReportGenerator::kVideoReportInterval, RtcpReportGenerator::kAudioReportInterval}) {
        const Timestamp start = Timestamp::Seconds(100);
        RtcpReportGenerator reports(MakeConfig(1, interval), start);
        // The first report comes after half an interval, randomized.
        EXPECT_GE(reports.NextDeadline() - start, interval * 0.25);
        EXPECT_LE(reports.NextDeadline() - start, interval * 0.75);
        EXPECT_TRUE(reports.OnTimeout(reports.NextDeadline() - TimeDelta::Millis(1)).empty());

        TimeDelta total = TimeDelta::Zero();
        TimeDelta shortest = TimeDelta::PlusInfinity();
        TimeDelta longest = TimeDelta::Zero();
        constexpr int kReports = 400;
        Timestamp now = reports.NextDeadline();
        for (int i = 0; i < kReports; ++i) {
            ASSERT_FALSE(reports.OnTimeout(now).empty());
            // OnTimeout has already set the next deadline, so the gap runs from the one just
            // served to the new one.
            const TimeDelta gap = reports.NextDeadline() - now;
            total += gap;
            shortest = std::min(shortest, gap);
            longest = std::max(longest, gap);
            now = reports.NextDeadline();
        }
        EXPECT_GE(shortest, interval * 0.5);
        EXPECT_LE(longest, interval * 1.5);
        // Gaps may span 0.5 to 1.5 intervals, a width of 1.0; the 400 gaps have to cover more than
        // 0.8 of it, which a fixed or barely varied interval fails.
        EXPECT_GT(longest - shortest, interval * 0.8) << "not spread out";
        EXPECT_NEAR((total / kReports) / interval, 1.0, 0.05);
    }
}

TEST(RtcpReportGeneratorTest, ReceiverReportWithCnameUntilItSends) {
    ReceiveStatistics stats;
    const Timestamp start = Timestamp::Seconds(10);
    RtcpReportGenerator reports(MakeConfig(0x1234, TimeDelta::Seconds(1), &stats), start);
    auto packets = ParseAllReports(reports.BuildReport(start));
    ASSERT_EQ(packets.size(), 2u);
    const auto* rr = std::get_if<rtcp::ReceiverReport>(&packets[0]);
    ASSERT_NE(rr, nullptr);
    EXPECT_EQ(rr->sender_ssrc(), 0x1234u);
    const auto* sdes = std::get_if<rtcp::Sdes>(&packets[1]);
    ASSERT_NE(sdes, nullptr);
    // MakeConfig writes the SSRC into the name in decimal: 0x1234 is 4660.
    EXPECT_EQ(sdes->chunks(), (std::vector<rtcp::Sdes::Chunk>{{0x1234, "cname-4660"}}));
}

TEST(RtcpReportGeneratorTest, SenderReportCountsAndExtrapolatesTheRtpClock) {
    const Timestamp start = Timestamp::Seconds(10);
    RtcpReportGenerator::Config config = MakeConfig(0x1234, TimeDelta::Seconds(1));
    config.clock_rate_hz = 90'000;
    RtcpReportGenerator reports(config, start);
    // The RTP clock sits just before the wrap.
    reports.OnRtpPacketSent(0xffffff00, start, 1000, start + TimeDelta::Millis(5));
    reports.OnRtpPacketSent(0xffffff00 + 3000, start + TimeDelta::Millis(33), 500,
                            start + TimeDelta::Millis(40));
    // The RTP time is carried on from the second packet's capture at 33 ms, not its send time of
    // 40 ms: 133 - 33 = 100 ms is 9000 ticks, while 93 ms would be 8370. The expected value wraps
    // to 11744.
    const Timestamp now = start + TimeDelta::Millis(133);
    auto packets = ParseAllReports(reports.BuildReport(now));
    ASSERT_FALSE(packets.empty());
    const auto* sr = std::get_if<rtcp::SenderReport>(&packets[0]);
    ASSERT_NE(sr, nullptr);
    EXPECT_EQ(sr->sender_packet_count(), 2u);
    EXPECT_EQ(sr->sender_octet_count(), 1500u);
    // 100 ms after the last capture at 90 kHz.
    EXPECT_EQ(sr->rtp_timestamp(), static_cast<uint32_t>(0xffffff00u + 3000u + 9000u));
    EXPECT_EQ(sr->ntp(), NtpClock(TimeDelta::Seconds(3'900'000'000)).ToNtp(now));
}

TEST(RtcpReportGeneratorTest, FallsBackToReceiverReportsWhenSendingStops) {
    const Timestamp start = Timestamp::Seconds(10);
    RtcpReportGenerator reports(MakeConfig(1, TimeDelta::Seconds(1)), start);
    reports.OnRtpPacketSent(0, start, 100, start);
    auto is_sr = [](const std::vector<uint8_t>& bytes) {
        return std::holds_alternative<rtcp::SenderReport>(ParseAllReports(bytes).at(0));
    };
    // Data went out only before the first report: the first two reports are SRs, later ones RRs.
    std::vector<bool> kinds;
    // No RTP goes out between the passes. Four are needed to show both reports of the sender role
    // and that the change to RRs lasts.
    for (int i = 0; i < 4; ++i) {
        const Timestamp due = reports.NextDeadline();
        kinds.push_back(is_sr(reports.OnTimeout(due)));
    }
    EXPECT_EQ(kinds, (std::vector<bool>{true, true, false, false}));
}

// A sends RTP and SRs to B over a path of 30 ms one way, then 45 ms back; B reports on A's
// stream 250 ms after A's SR reached it. A measures 75 ms whatever the hold.
TEST(RtcpReportGeneratorTest, MeasuresRoundTripTimeFromTheOtherSidesReportBlocks) {
    // In ms after `start`: the SR leaves at 500 and reaches B at 530, B answers at 780, and A
    // hears it at 825. Taking off the send time and the 250 ms hold, 825 - 500 - 250 = 75.
    const TimeDelta forward = TimeDelta::Millis(30);
    const TimeDelta back = TimeDelta::Millis(45);
    const Timestamp start = Timestamp::Seconds(50);
    ReceiveStatistics b_stats;
    RtcpReportGenerator a(MakeConfig(0xa, TimeDelta::Seconds(1)), start);
    // B's NTP clock is not A's: only differences of A's own clock matter.
    RtcpReportGenerator::Config b_config = MakeConfig(0xb, TimeDelta::Seconds(1), &b_stats);
    b_config.ntp_offset = TimeDelta::Seconds(1'000'000);
    RtcpReportGenerator b(b_config, start);

    const RtpHeaderExtensionMap map;
    for (int i = 0; i < 10; ++i) {
        const Timestamp sent = start + TimeDelta::Millis(20 * i);
        a.OnRtpPacketSent(static_cast<uint32_t>(i * 960), sent, 100, sent);
        // The last byte is A's SSRC, 0xa, which ties B's report block to A's stream.
        const uint8_t rtp[12] = {0x80, 111, 0, static_cast<uint8_t>(i), 0, 0, 0, 0, 0, 0, 0, 0xa};
        RtpPacketReceived packet(&map, sent + forward);
        ASSERT_TRUE(packet.Parse(rtp, sizeof(rtp)));
        b_stats.OnRtpPacket(packet);
    }
    EXPECT_FALSE(a.rtt());
    const Timestamp sr_sent = start + TimeDelta::Millis(500);
    for (const auto& packet : ParseAllReports(a.BuildReport(sr_sent)))
        b.OnRtcpPacket(packet, sr_sent + forward);

    const Timestamp rr_sent = sr_sent + forward + TimeDelta::Millis(250);
    const auto b_report = ParseAllReports(b.BuildReport(rr_sent));
    const auto* rr = std::get_if<rtcp::ReceiverReport>(&b_report.at(0));
    ASSERT_NE(rr, nullptr);
    ASSERT_EQ(rr->report_blocks().size(), 1u);
    EXPECT_EQ(rr->report_blocks()[0].source_ssrc(), 0xau);
    // The delay counts in units of 1/65536 s, so the 250 ms hold is 16384.
    EXPECT_EQ(rr->report_blocks()[0].delay_since_last_sr(), 65536u / 4);
    for (const auto& packet : b_report) a.OnRtcpPacket(packet, rr_sent + back);
    ASSERT_TRUE(a.rtt());
    // The SR time and the hold travel in units of 1/65536 s, about 15 us, so rounding can shift
    // the result by a few units.
    EXPECT_NEAR(a.rtt()->us(), (forward + back).us(), 100);
    EXPECT_FALSE(b.rtt()) << "A sent no block about B";
}

}  // namespace
}  // namespace webrtc
