// The loss-based limit, and the controller that combines it with the delay-based estimate and
// the receiver's estimate.
#include "kit/cc/loss_based_bwe.h"

#include <optional>
#include <vector>

#include "gtest/gtest.h"
#include "kit/cc/send_side_congestion_controller.h"

namespace webrtc {
namespace {

constexpr Timestamp kLossBweStart = Timestamp::Seconds(100);
constexpr DataRate kMin = DataRate::KilobitsPerSec(30);
constexpr DataRate kMax = DataRate::KilobitsPerSec(5000);

TEST(LossBasedBweTest, ReactsToLossByBand) {
    struct Case {
        int lost_of_100;
        int64_t expected_kbps;  // from 1000 after one update
    } cases[] = {
        {0, 1200},              // steps aside: follows the reference
        {1, 1200},  {5, 1000},  // holds
        {10, 1000}, {20, 900},  // cuts by half the loss
        {50, 750},
    };
    for (const Case& c : cases) {
        LossBasedBwe bwe(kMin, kMax, DataRate::KilobitsPerSec(1000));
        bwe.OnPacketsLost(c.lost_of_100, 100);
        // The reference of 1200 kbps lies above the 1000 kbps start, which tells the bands apart:
        // low loss ends at 1200, middling loss stays at 1000, and heavy loss cuts by half the
        // ratio, so 20 % gives 1000 * (1 - 0.10) = 900 and 50 % gives 750.
        bwe.UpdateEstimate(kLossBweStart, DataRate::KilobitsPerSec(1200), TimeDelta::Millis(100));
        EXPECT_EQ(bwe.estimate().kbps(), c.expected_kbps) << c.lost_of_100 << " % lost";
        EXPECT_DOUBLE_EQ(bwe.loss_ratio(), c.lost_of_100 / 100.0);
    }
}

TEST(LossBasedBweTest, CutsOncePerRoundTripAndRecoversAtEightPercentASecond) {
    LossBasedBwe bwe(kMin, kMax, DataRate::KilobitsPerSec(1000));
    const TimeDelta rtt = TimeDelta::Millis(100);
    bwe.OnPacketsLost(20, 100);
    bwe.UpdateEstimate(kLossBweStart, std::nullopt, rtt);
    EXPECT_EQ(bwe.estimate().kbps(), 900);
    // With a 100 ms round trip the next cut is refused 399 ms after the last and taken at 400 ms.
    // The 20 % loss measured earlier still applies then, without any new packets, so 900 * 0.90
    // gives 810.
    bwe.UpdateEstimate(kLossBweStart + TimeDelta::Millis(399), std::nullopt, rtt);
    EXPECT_EQ(bwe.estimate().kbps(), 900);
    bwe.UpdateEstimate(kLossBweStart + TimeDelta::Millis(400), std::nullopt, rtt);
    EXPECT_EQ(bwe.estimate().kbps(), 810);
    EXPECT_TRUE(bwe.limiting());

    bwe.OnPacketsLost(0, 100);
    // This is one full second after the cut at 400 ms, so the growth is exactly one second's
    // worth. The reference of 3000 lies far above, and the estimate climbs towards it instead of
    // jumping, which keeps limiting() true.
    bwe.UpdateEstimate(kLossBweStart + TimeDelta::Millis(1400), DataRate::KilobitsPerSec(3000),
                       rtt);
    EXPECT_EQ(bwe.estimate().kbps(), 876);  // 810 * 1.08 + 1
    EXPECT_TRUE(bwe.limiting());
    // Back at the reference, it steps aside again.
    for (int s = 2; s < 30 && bwe.limiting(); ++s) {
        // Updates come one second apart, each adding 8 % plus 1 kbps, so the climb from 876 to
        // 3000 takes about 16 of them. The bound of 30 only ends the loop if limiting() fails to
        // turn false.
        bwe.UpdateEstimate(kLossBweStart + TimeDelta::Millis(400) + TimeDelta::Seconds(s),
                           DataRate::KilobitsPerSec(3000), rtt);
    }
    EXPECT_FALSE(bwe.limiting());
    EXPECT_EQ(bwe.estimate().kbps(), 3000);
}

TEST(LossBasedBweTest, WaitsForEnoughPacketsToMeasure) {
    LossBasedBwe bwe(kMin, kMax, DataRate::KilobitsPerSec(1000));
    bwe.OnPacketsLost(5, 10);  // 50 %, but of too few
    bwe.UpdateEstimate(kLossBweStart, std::nullopt, TimeDelta::Millis(100));
    EXPECT_EQ(bwe.estimate().kbps(), 1000);
    // The counts add up across calls until there are enough to measure. 5 of 20 is 0.25, and the
    // cut is half of that: 1000 * 0.875 = 875. The first update made no cut, so this one, 1 ms
    // later, is not held back.
    bwe.OnPacketsLost(0, 10);  // now 5 of 20
    bwe.UpdateEstimate(kLossBweStart + TimeDelta::Millis(1), std::nullopt, TimeDelta::Millis(100));
    EXPECT_DOUBLE_EQ(bwe.loss_ratio(), 0.25);
    EXPECT_EQ(bwe.estimate().kbps(), 875);
    // Counts out of range are taken as what they can be.
    bwe.OnPacketsLost(-4, 20);
    bwe.OnPacketsLost(50, 0);
    EXPECT_DOUBLE_EQ(bwe.loss_ratio(), 0.0);
}

// Packets leave 1 ms apart and each takes 50 ms to arrive, so the delay stays constant and loss is
// the only signal. A `lost_every` of 0 loses nothing; otherwise index 0 and each multiple of it is
// lost, so 30 packets with 3 lose 10. Keep `count` at 101 or below, or the last arrivals fall
// after the feedback itself.
TransportPacketsFeedback FeedbackFor(int64_t first, int count, int lost_every, Timestamp at) {
    TransportPacketsFeedback feedback;
    feedback.feedback_time = at;
    for (int i = 0; i < count; ++i) {
        PacketResult result{.sent_packet = {.sequence_number = first + i,
                                            .send_time = at - TimeDelta::Millis(150 - i),
                                            .size = DataSize::Bytes(1000)}};
        if (lost_every == 0 || (i % lost_every) != 0) {
            result.receive_time = at - TimeDelta::Millis(100 - i);
        }
        feedback.packet_feedbacks.push_back(result);
    }
    return feedback;
}

TEST(SendSideCongestionControllerTest, StartsAtTheStartRateWithinLimits) {
    struct Case {
        BitrateConstraints constraints;
        int64_t expected_kbps;
    } cases[] = {
        {{.min_bitrate_bps = 30'000, .start_bitrate_bps = 300'000, .max_bitrate_bps = -1}, 300},
        {{.min_bitrate_bps = 500'000, .start_bitrate_bps = 300'000, .max_bitrate_bps = -1}, 500},
        {{.min_bitrate_bps = 30'000, .start_bitrate_bps = 300'000, .max_bitrate_bps = 100'000},
         100},
        // A minimum below the floor, a maximum below the minimum.
        {{.min_bitrate_bps = 0, .start_bitrate_bps = 0, .max_bitrate_bps = -1}, 5},
        {{.min_bitrate_bps = 200'000, .start_bitrate_bps = 300'000, .max_bitrate_bps = 100'000},
         200},
    };
    for (const Case& c : cases) {
        // The limits hold from construction, before any report comes in. Where they conflict the
        // minimum wins: a maximum of 100 kbps under a minimum of 200 gives 200.
        SendSideCongestionController cc(c.constraints, kLossBweStart);
        EXPECT_EQ(cc.target().target_rate.kbps(), c.expected_kbps);
    }
}

TEST(SendSideCongestionControllerTest, ReceiverEstimateAloneSetsTheTarget) {
    SendSideCongestionController cc({}, kLossBweStart);
    cc.OnReceiverEstimatedMaxBitrate(DataRate::KilobitsPerSec(1500), kLossBweStart);
    EXPECT_EQ(cc.target().target_rate.kbps(), 1500);
    cc.OnReceiverEstimatedMaxBitrate(DataRate::KilobitsPerSec(200),
                                     kLossBweStart + TimeDelta::Millis(10));
    EXPECT_EQ(cc.target().target_rate.kbps(), 200);
    // Below the minimum it is held at the minimum.
    cc.OnReceiverEstimatedMaxBitrate(DataRate::Zero(), kLossBweStart + TimeDelta::Millis(20));
    EXPECT_EQ(cc.target().target_rate.kbps(), 30);
}

TEST(SendSideCongestionControllerTest, ReceiverReportsDriveLossWithoutTransportFeedback) {
    SendSideCongestionController cc({.start_bitrate_bps = 1'000'000}, kLossBweStart);
    rtcp::ReportBlock block;
    block.SetMediaSsrc(0x1234);
    block.SetExtHighestSeqNum(1000);
    cc.OnReportBlocks({block}, kLossBweStart);
    block.SetExtHighestSeqNum(1100);
    // The field counts in 256ths, so 77 is 0.301. The highest numbers 1000 and 1100 put 100
    // packets between the two reports, and the target falls by half the loss: 1000 * 0.85 = 850.
    block.SetFractionLost(77);  // 30 %
    cc.OnReportBlocks({block}, kLossBweStart + TimeDelta::Seconds(1));
    EXPECT_NEAR(cc.target().loss_ratio, 0.30, 0.01);
    EXPECT_EQ(cc.target().target_rate.kbps(), 850);
    // Without loss and with nothing else to follow, it grows by 8 % a second.
    block.SetExtHighestSeqNum(1200);
    block.SetFractionLost(0);
    cc.OnReportBlocks({block}, kLossBweStart + TimeDelta::Seconds(2));
    EXPECT_EQ(cc.target().target_rate.kbps(), 919);
    // No new report has come, yet the target still grows: time passing is enough while the last
    // measured loss is zero.
    cc.OnProcessInterval(kLossBweStart + TimeDelta::Seconds(3));
    EXPECT_EQ(cc.target().target_rate.kbps(), 994);  // 919 * 1.08 + 1
}

TEST(SendSideCongestionControllerTest, TransportFeedbackTakesOverFromReports) {
    SendSideCongestionController cc({.start_bitrate_bps = 1'000'000}, kLossBweStart);
    cc.OnTransportPacketsFeedback(FeedbackFor(0, 30, 0, kLossBweStart));
    // The last of the 30 packets was sent 121 ms before the feedback, and the round trip is taken
    // from that one.
    EXPECT_EQ(cc.rtt(), TimeDelta::Millis(150 - 29));
    // Reports of heavy loss no longer count once feedback tells loss packet by packet.
    rtcp::ReportBlock block;
    block.SetExtHighestSeqNum(0);
    cc.OnReportBlocks({block}, kLossBweStart);
    block.SetExtHighestSeqNum(100);
    block.SetFractionLost(255);
    cc.OnReportBlocks({block}, kLossBweStart + TimeDelta::Millis(100));
    EXPECT_EQ(cc.target().loss_ratio, 0);
    // Losses in the feedback do.
    cc.OnTransportPacketsFeedback(FeedbackFor(30, 30, 3, kLossBweStart + TimeDelta::Millis(200)));
    EXPECT_NEAR(cc.target().loss_ratio, 1.0 / 3, 1e-9);
    EXPECT_LT(cc.target().target_rate, cc.delay_based_estimate());
}

TEST(SendSideCongestionControllerTest, NewConstraintsClampOrRestart) {
    SendSideCongestionController cc({.start_bitrate_bps = 1'000'000}, kLossBweStart);
    cc.SetConstraints(
        {.min_bitrate_bps = 30'000, .start_bitrate_bps = 1'000'000, .max_bitrate_bps = 400'000},
        kLossBweStart);
    EXPECT_EQ(cc.target().target_rate.kbps(), 400);
    cc.SetConstraints(
        {.min_bitrate_bps = 30'000, .start_bitrate_bps = 1'000'000, .max_bitrate_bps = -1},
        kLossBweStart + TimeDelta::Millis(1));
    // Same start rate: only the limits changed; the estimate stays where it was clamped.
    EXPECT_EQ(cc.target().target_rate.kbps(), 400);
    // A changed start rate restarts the estimate: the target goes straight from 400 to 2000 kbps,
    // where raising the maximum alone left it at 400.
    cc.SetConstraints(
        {.min_bitrate_bps = 30'000, .start_bitrate_bps = 2'000'000, .max_bitrate_bps = -1},
        kLossBweStart + TimeDelta::Millis(2));
    EXPECT_EQ(cc.target().target_rate.kbps(), 2000);
}

}  // namespace
}  // namespace webrtc
