// Send-side congestion control between two Calls over the simulated network: the target rate
// against the bottleneck, the queue it leaves, and loss.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kit/call/tests/call_test_support.h"

namespace webrtc::test {
namespace {

// Each test runs one sender and one receiver over the simulated network for a fixed stretch of its
// time, samples the sender's target rate and the forward link's backlog every 100 ms, and judges
// the samples once the run is over. The first test asks when the target settles and how long the
// queue gets after that, the second lowers the link's rate halfway through, and the third loses
// packets at random. Measured numbers are printed and attached to the expectations, so a missed
// bound shows by how much it was missed.
constexpr uint32_t kVideoSsrc = 0x7e57'0001;
constexpr uint32_t kReceiverSsrc = 0x7e57'0002;

struct Sample {
    Timestamp at;
    DataRate target;
    TimeDelta queue_delay;
};

// A sends stand-in video to B; B sends transport feedback back.
struct VideoOneWay {
    // The return link is given only the forward delay, so a cap, loss or jitter set for the
    // forward link is not copied onto the feedback. The periodic callbacks hold `this`, so the
    // object has to stay where it was built while the network runs.
    VideoOneWay(const LinkConfig& forward, uint64_t seed, const BitrateConstraints& bitrate)
        : pair(forward, {.delay = forward.delay}, seed, bitrate),
          sender(*pair.call_a, pair.transport_a, kVideoSsrc, DataRate::KilobitsPerSec(30),
                 DataRate::Infinity()),
          receiver(*pair.call_b, pair.transport_b, kVideoSsrc, kReceiverSsrc) {
        pair.network.AddPeriodic(TimeDelta::Millis(1000 / FakeVideoSender::kFramesPerSecond),
                                 [this] { sender.SendFrame(); });
        pair.network.AddPeriodic(TimeDelta::Millis(100), [this] {
            const Timestamp now = pair.network.Now();
            const LinkConfig& link = pair.network.a_to_b().config();
            // Bytes waiting, turned into the time the link needs to send them: 62'500 bytes at 1
            // Mbps is 62'500 * 8'000'000 / 1'000'000 = 500'000 us, or 500 ms. Multiplying before
            // dividing keeps the integer result exact to the microsecond. A rate of zero would
            // divide by zero and counts as no queue. The config is read anew for each sample, so a
            // changed cap applies at once.
            const TimeDelta queue =
                link.rate_bps > 0 ? TimeDelta::Micros(static_cast<int64_t>(
                                                          pair.network.a_to_b().QueuedBytes(now)) *
                                                      8'000'000 / link.rate_bps)
                                  : TimeDelta::Zero();
            samples.push_back({now, pair.TargetOfA(), queue});
        });
    }

    // Declared first because the sender and receiver are built from its calls and transports, and
    // so that it is destroyed after them.
    CallPair pair;
    FakeVideoSender sender;
    CountingReceiver receiver;
    std::vector<Sample> samples;
};

// A link as a bottleneck: the cap counts each packet with the IP, UDP and SRTP bytes around it,
// as a real link does; the sender's numbers count RTP bytes.
LinkConfig Bottleneck(int64_t rate_bps) {
    // The queue limit is in bytes, so its length in time depends on the rate: 500 ms at 1 Mbps,
    // but about 1.7 s at 300 kbps.
    return {.rate_bps = rate_bps,
            .queue_bytes = 62'500,
            .packet_overhead_bytes = 48,
            .delay = TimeDelta::Millis(40),
            .jitter = TimeDelta::Millis(5)};
}

constexpr BitrateConstraints kConstraints{
    .min_bitrate_bps = 30'000, .start_bitrate_bps = 300'000, .max_bitrate_bps = 5'000'000};

// The first time from which every sample up to `end` lies within [low, high]; none if the last
// one does not.
std::optional<Timestamp> SettledFrom(const std::vector<Sample>& samples, Timestamp end,
                                     DataRate low, DataRate high) {
    // A sample outside the band clears the time and the next one inside sets it again, so only the
    // final unbroken stretch counts. With a band of 700 to 1000, the targets 650, 800, 1100, 900,
    // 950 give the time of the 900. Samples must be in time order, and an empty list gives none.
    std::optional<Timestamp> from;
    for (const Sample& s : samples) {
        if (s.at > end) break;
        const bool inside = s.target >= low && s.target <= high;
        if (!inside) {
            from.reset();
        } else if (!from) {
            from = s.at;
        }
    }
    return from;
}

TEST(CongestionControlTest, SettlesUnderAOneMegabitBottleneckWithAShortQueue) {
    for (uint64_t seed : {1, 2}) {
        VideoOneWay run(Bottleneck(1'000'000), seed, kConstraints);
        run.pair.network.RunFor(TimeDelta::Seconds(20));
        const Timestamp start = Timestamp::Zero();
        const auto settled =
            SettledFrom(run.samples, start + TimeDelta::Seconds(20), DataRate::KilobitsPerSec(700),
                        DataRate::KilobitsPerSec(1000));
        ASSERT_TRUE(settled.has_value()) << "seed " << seed << ": the target never settled";
        DataRate low = DataRate::Infinity(), high;
        TimeDelta queue;
        for (const Sample& s : run.samples) {
            // The climb from the 300 kbps start is left out. From here on the targets are within
            // the band by construction, so the queue is what this loop newly tests.
            if (s.at < *settled) continue;
            low = std::min(low, s.target);
            high = std::max(high, s.target);
            queue = std::max(queue, s.queue_delay);
        }
        const std::string measured =
            "seed " + std::to_string(seed) + ": settled at " + ToString(*settled) + " between " +
            std::to_string(low.kbps()) + " and " + std::to_string(high.kbps()) +
            " kbps; queueing delay after that at most " + std::to_string(queue.ms()) + " ms";
        std::printf("%s\n", measured.c_str());
        EXPECT_LE(*settled, start + TimeDelta::Seconds(10)) << measured;
        EXPECT_LT(queue, TimeDelta::Millis(150)) << measured;
        // Unlike the queue bound above, this covers the whole run, so the climb to the cap may not
        // overflow the queue either.
        EXPECT_EQ(run.pair.network.a_to_b().stats().dropped_by_queue, 0u) << measured;
        EXPECT_GT(run.receiver.packets, 1000) << measured;
    }
}

TEST(CongestionControlTest, FollowsTheCapDownToThreeHundredKilobits) {
    VideoOneWay run(Bottleneck(1'000'000), 3, kConstraints);
    run.pair.network.RunFor(TimeDelta::Seconds(10));
    const DataRate before = run.pair.TargetOfA();
    // Without a target well above 300 kbps there would be no fall to measure.
    ASSERT_GT(before, DataRate::KilobitsPerSec(700));
    const Timestamp drop = run.pair.network.Now();
    run.pair.network.a_to_b().SetConfig(Bottleneck(300'000));
    run.pair.network.RunFor(TimeDelta::Seconds(10));

    std::optional<Timestamp> followed;
    DataRate highest_after;
    for (const Sample& s : run.samples) {
        // Samples up to the change still belong to the old cap. The sample that first reaches 300
        // kbps also counts towards highest_after, and so does every later one: 290 followed by 320
        // passes the last check, 290 followed by 340 fails it.
        if (s.at <= drop) continue;
        if (!followed && s.target <= DataRate::KilobitsPerSec(300)) followed = s.at;
        if (followed) highest_after = std::max(highest_after, s.target);
    }
    ASSERT_TRUE(followed.has_value()) << "the target stayed above the new cap";
    const std::string measured = "from " + std::to_string(before.kbps()) +
                                 " kbps, at or below 300 kbps after " +
                                 std::to_string((*followed - drop).ms()) + " ms, at most " +
                                 std::to_string(highest_after.kbps()) + " kbps from then on";
    std::printf("%s\n", measured.c_str());
    EXPECT_LE(*followed - drop, TimeDelta::Seconds(3)) << measured;
    // It keeps probing a little above what it found, not back towards the old rate.
    EXPECT_LE(highest_after, DataRate::KilobitsPerSec(330)) << measured;
}

TEST(CongestionControlTest, RandomLossWithoutACapDoesNotCollapseTheTarget) {
    constexpr BitrateConstraints constraints{
        .min_bitrate_bps = 50'000, .start_bitrate_bps = 300'000, .max_bitrate_bps = 5'000'000};
    VideoOneWay run({.delay = TimeDelta::Millis(40), .loss = 0.05}, 4, constraints);
    run.pair.network.RunFor(TimeDelta::Seconds(10));
    DataRate lowest = DataRate::Infinity();
    for (const Sample& s : run.samples) lowest = std::min(lowest, s.target);
    const DataRate last = run.samples.back().target;
    const auto& link = run.pair.network.a_to_b().stats();
    const std::string measured = "lowest " + std::to_string(lowest.kbps()) + " kbps, last " +
                                 std::to_string(last.kbps()) + " kbps, with " +
                                 std::to_string(link.lost) + " of " + std::to_string(link.sent) +
                                 " packets lost";
    std::printf("%s\n", measured.c_str());
    // Four times the minimum is 200 kbps: the target may dip below its 300 kbps start, but not
    // sink towards the 50 kbps floor. The next check wants it back at the start rate or higher by
    // the end.
    EXPECT_GT(lowest, DataRate::BitsPerSec(constraints.min_bitrate_bps) * 4) << measured;
    EXPECT_GE(last, DataRate::BitsPerSec(constraints.start_bitrate_bps)) << measured;
}

}  // namespace
}  // namespace webrtc::test
