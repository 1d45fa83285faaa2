// The delay-based estimator's parts: packet groups, the trendline detector, AIMD.
#include "kit/cc/delay_based_bwe.h"

#include <optional>
#include <vector>

#include "gtest/gtest.h"
#include "kit/cc/aimd_rate_control.h"
#include "kit/cc/inter_arrival_delta.h"
#include "kit/cc/trendline_estimator.h"

namespace webrtc {
namespace {

constexpr Timestamp kDelayBweStart = Timestamp::Seconds(100);

TEST(InterArrivalDeltaTest, GroupsPacketsSentWithinFiveMilliseconds) {
    struct Packet {
        int send_ms;
        int arrival_ms;
        size_t size;
    };
    // Three groups: {0, 2, 4}, {10, 12}, {20}; the second took 3 ms longer to arrive.
    const std::vector<Packet> packets = {{0, 50, 100},  {2, 52, 100},  {4, 54, 100},
                                         {10, 63, 200}, {12, 66, 200}, {20, 75, 50}};
    InterArrivalDelta inter_arrival;
    std::vector<InterArrivalDelta::Deltas> out;
    for (const Packet& p : packets) {
        InterArrivalDelta::Deltas deltas;
        if (inter_arrival.ComputeDeltas(kDelayBweStart + TimeDelta::Millis(p.send_ms),
                                        kDelayBweStart + TimeDelta::Millis(p.arrival_ms),
                                        kDelayBweStart + TimeDelta::Millis(p.arrival_ms), p.size,
                                        &deltas)) {
            out.push_back(deltas);
        }
    }
    // Deltas come when the group after the pair starts: only the first pair is complete.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].send_delta, TimeDelta::Millis(8));      // last send 12 - 4
    EXPECT_EQ(out[0].arrival_delta, TimeDelta::Millis(12));  // last arrival 66 - 54
    EXPECT_EQ(out[0].size_delta_bytes, 400 - 300);
}

TEST(InterArrivalDeltaTest, PacketsHeldUpInABurstJoinTheirGroup) {
    InterArrivalDelta inter_arrival;
    InterArrivalDelta::Deltas deltas;
    auto feed = [&](int send_ms, int arrival_ms) {
        return inter_arrival.ComputeDeltas(kDelayBweStart + TimeDelta::Millis(send_ms),
                                           kDelayBweStart + TimeDelta::Millis(arrival_ms),
                                           kDelayBweStart + TimeDelta::Millis(arrival_ms), 100,
                                           &deltas);
    };
    EXPECT_FALSE(feed(0, 40));
    // Sent 10 ms later but arriving 1 ms after the first: it queued behind it, same group.
    EXPECT_FALSE(feed(10, 41));
    EXPECT_FALSE(feed(30, 70));
    EXPECT_TRUE(feed(60, 100));
    EXPECT_EQ(deltas.send_delta, TimeDelta::Millis(20));
    EXPECT_EQ(deltas.arrival_delta, TimeDelta::Millis(29));
    // A packet sent before the group being collected is ignored.
    EXPECT_FALSE(feed(50, 101));
}

// Groups every 20 ms whose queueing delay grows by `growth_ms` per group.
BandwidthUsage RunTrendline(double growth_ms, int groups) {
    TrendlineEstimator trendline;
    for (int i = 0; i < groups; ++i) {
        const TimeDelta send_delta = TimeDelta::Millis(20);
        const TimeDelta arrival_delta = send_delta + TimeDelta::Micros(growth_ms * 1000);
        trendline.Update(arrival_delta, send_delta, kDelayBweStart + TimeDelta::Millis(20 * i),
                         true);
    }
    return trendline.State();
}

TEST(TrendlineEstimatorTest, DetectsTheDirectionOfTheDelayGradient) {
    struct Case {
        double growth_ms;
        BandwidthUsage expected;
    } cases[] = {{0, BandwidthUsage::kNormal},
                 {0.05, BandwidthUsage::kNormal},
                 {5, BandwidthUsage::kOverusing},
                 {-5, BandwidthUsage::kUnderusing}};
    for (const Case& c : cases) {
        EXPECT_EQ(RunTrendline(c.growth_ms, 40), c.expected) << c.growth_ms << " ms per group";
    }
}

TEST(TrendlineEstimatorTest, ThresholdFollowsTheTrend) {
    TrendlineEstimator trendline;
    Timestamp now = kDelayBweStart;
    auto run = [&](TimeDelta arrival_delta, int groups) {
        for (int i = 0; i < groups; ++i, now += TimeDelta::Millis(20)) {
            trendline.Update(arrival_delta, TimeDelta::Millis(20), now, true);
        }
    };
    const double initial = trendline.threshold_ms();
    // A gradient a little beyond the threshold (a competing flow filling the queue slowly)
    // raises it, so that we do not give way to that flow entirely.
    run(TimeDelta::Micros(21'670), 100);
    EXPECT_GT(trendline.threshold_ms(), initial + 3);
    // A flat delay brings it down to its floor.
    run(TimeDelta::Millis(20), 300);
    EXPECT_EQ(trendline.threshold_ms(), TrendlineEstimator::kMinThresholdMs);
    EXPECT_EQ(trendline.State(), BandwidthUsage::kNormal);
}

TEST(AimdRateControlTest, OveruseCutsToAShareOfTheAcknowledgedRate) {
    AimdRateControl aimd(DataRate::KilobitsPerSec(30), DataRate::KilobitsPerSec(5000),
                         DataRate::KilobitsPerSec(1000));
    const DataRate acked = DataRate::KilobitsPerSec(800);
    EXPECT_EQ(aimd.Update(BandwidthUsage::kOverusing, acked, kDelayBweStart),
              DataRate::KilobitsPerSec(680));
    EXPECT_FALSE(aimd.in_startup());
    EXPECT_TRUE(aimd.link_capacity().has_estimate());
    // Another cut waits for a round trip, unless the estimate is far above what gets through.
    aimd.SetRtt(TimeDelta::Millis(100));
    EXPECT_FALSE(aimd.TimeToReduceFurther(kDelayBweStart + TimeDelta::Millis(50), acked));
    EXPECT_TRUE(aimd.TimeToReduceFurther(kDelayBweStart + TimeDelta::Millis(100), acked));
    EXPECT_TRUE(aimd.TimeToReduceFurther(kDelayBweStart + TimeDelta::Millis(50),
                                         DataRate::KilobitsPerSec(300)));
    // A cut never raises the rate, even when more was acknowledged.
    EXPECT_EQ(aimd.Update(BandwidthUsage::kOverusing, DataRate::KilobitsPerSec(2000),
                          kDelayBweStart + TimeDelta::Millis(200)),
              DataRate::KilobitsPerSec(680));
}

TEST(AimdRateControlTest, GrowsFastUntilTheFirstOveruseThenByAboutAPacketPerRoundTrip) {
    AimdRateControl aimd(DataRate::KilobitsPerSec(30), DataRate::KilobitsPerSec(50'000),
                         DataRate::KilobitsPerSec(300));
    aimd.SetRtt(TimeDelta::Millis(100));
    Timestamp now = kDelayBweStart;
    // Start-up: doubling per second, with plenty acknowledged.
    aimd.Update(BandwidthUsage::kNormal, std::nullopt, now);
    for (int i = 0; i < 10; ++i) {
        now += TimeDelta::Millis(100);
        aimd.Update(BandwidthUsage::kNormal, std::nullopt, now);
    }
    EXPECT_NEAR(aimd.LatestEstimate().kbps(), 600, 5);

    aimd.Update(BandwidthUsage::kOverusing, DataRate::KilobitsPerSec(600), now);
    const DataRate after_cut = aimd.LatestEstimate();
    EXPECT_EQ(after_cut, DataRate::KilobitsPerSec(510));
    now += TimeDelta::Millis(100);
    aimd.Update(BandwidthUsage::kNormal, DataRate::KilobitsPerSec(510), now);
    for (int i = 0; i < 10; ++i) {
        now += TimeDelta::Millis(100);
        aimd.Update(BandwidthUsage::kNormal, DataRate::KilobitsPerSec(510), now);
    }
    // Near the known capacity: one packet per 200 ms response time; at 510 kbps a frame is
    // 2125 bytes, two packets of 1062.5.
    const double per_second = (aimd.LatestEstimate() - after_cut).bps_double();
    EXPECT_NEAR(per_second, 8 * 1062.5 / 0.2, 2000);
}

TEST(AimdRateControlTest, IncreasesStayNearTheAcknowledgedRate) {
    AimdRateControl aimd(DataRate::KilobitsPerSec(30), DataRate::KilobitsPerSec(50'000),
                         DataRate::KilobitsPerSec(300));
    Timestamp now = kDelayBweStart;
    const DataRate acked = DataRate::KilobitsPerSec(100);  // the sender uses little
    aimd.Update(BandwidthUsage::kNormal, acked, now);
    for (int i = 0; i < 50; ++i) {
        now += TimeDelta::Millis(100);
        aimd.Update(BandwidthUsage::kNormal, acked, now);
    }
    // No growth beyond 1.5 x 100 + 10 kbps; the start rate above that is kept.
    EXPECT_EQ(aimd.LatestEstimate(), DataRate::KilobitsPerSec(300));
    // Holding during underuse.
    aimd.Update(BandwidthUsage::kUnderusing, DataRate::KilobitsPerSec(1000),
                now + TimeDelta::Seconds(1));
    EXPECT_EQ(aimd.LatestEstimate(), DataRate::KilobitsPerSec(300));
}

TEST(DelayBasedBweTest, GrowingQueueLowersTheEstimate) {
    DelayBasedBwe bwe(DataRate::KilobitsPerSec(30), DataRate::KilobitsPerSec(5000),
                      DataRate::KilobitsPerSec(1000));
    // 1000 kbps sent into a path that carries 800: every 10 ms group of 1250 bytes arrives
    // 12.5 ms after the one before. Feedback every 100 ms.
    int64_t number = 0;
    Timestamp arrival = kDelayBweStart + TimeDelta::Millis(40);
    for (int feedback = 0; feedback < 30; ++feedback) {
        TransportPacketsFeedback message;
        for (int i = 0; i < 10; ++i, ++number) {
            const Timestamp sent = kDelayBweStart + TimeDelta::Millis(10 * number);
            arrival += TimeDelta::Micros(12'500);
            message.packet_feedbacks.push_back({.sent_packet = {.sequence_number = number,
                                                                .send_time = sent,
                                                                .size = DataSize::Bytes(1250)},
                                                .receive_time = arrival});
        }
        message.feedback_time = arrival + TimeDelta::Millis(40);
        bwe.IncomingPacketFeedbackVector(message, DataRate::KilobitsPerSec(800));
    }
    EXPECT_EQ(bwe.estimate(), DataRate::KilobitsPerSec(680));
}

}  // namespace
}  // namespace webrtc
