/*
 * Checks a one-way link's rate, queue, delay, jitter and loss, then two such links joined into a
 * network that drives a fake clock. The link tests hand the time to Send and Deliver themselves,
 * so no clock runs there, and Deliver hands out what has arrived by the time given. A seed makes
 * the random outcomes repeatable. The network test registers its receivers and tasks first; RunFor
 * then moves the clock and calls them.
 */
#include "kit/call/testing/simulated_network.h"

#include <vector>

#include "gtest/gtest.h"
#include "kit/base/time_utils.h"

namespace webrtc::test {
namespace {

// Every byte holds the tag, so a test can tell from byte 0 which packet came out; that needs a
// size of at least 1.
std::vector<uint8_t> Packet(size_t size, uint8_t tag = 0) {
    return std::vector<uint8_t>(size, tag);
}

TEST(SimulatedLinkTest, RateCapSerializesAndDelayAdds) {
    SimulatedLink link({.rate_bps = 1'000'000, .delay = TimeDelta::Millis(30)}, 1);
    for (uint8_t i = 0; i < 10; ++i) EXPECT_TRUE(link.Send(Packet(1000, i), Timestamp::Zero()));
    // At 1 Mbit/s a 1000-byte packet takes 8 ms. By 20 ms two have left (at 8 and 16); the third
    // is under way and still counts whole, which leaves 8 x 1000 bytes.
    EXPECT_EQ(link.QueuedBytes(Timestamp::Millis(20)), 8000u);
    EXPECT_TRUE(link.Deliver(Timestamp::Millis(37)).empty());
    std::vector<SimulatedLink::Delivery> all;
    for (int ms = 0; ms <= 200; ++ms) {
        for (auto& d : link.Deliver(Timestamp::Millis(ms))) all.push_back(std::move(d));
    }
    ASSERT_EQ(all.size(), 10u);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_EQ(all[i].packet[0], i);
        // Packet i leaves the queue at 8 * (i + 1) ms and travels 30 ms more: the first arrives at
        // 38 ms, just after the empty poll at 37, and the last at 110.
        EXPECT_EQ(all[i].arrival, Timestamp::Millis(30 + 8 * static_cast<int64_t>(i + 1)));
        EXPECT_EQ(all[i].sent, Timestamp::Zero());
    }
    EXPECT_EQ(link.stats().bytes_delivered, 10000u);
}

TEST(SimulatedLinkTest, FullQueueDropsWhatArrives) {
    SimulatedLink link({.rate_bps = 1'000'000, .queue_bytes = 3000}, 1);
    int accepted = 0;
    for (int i = 0; i < 5; ++i) accepted += link.Send(Packet(1000), Timestamp::Zero()) ? 1 : 0;
    EXPECT_EQ(accepted, 3);
    EXPECT_EQ(link.stats().dropped_by_queue, 2u);
    // Once the first has left, there is room for one more.
    EXPECT_TRUE(link.Send(Packet(1000), Timestamp::Millis(8)));
    // The send before this one filled the queue again: 2000 bytes left at 8 ms plus 1000 is
    // exactly the limit of 3000, so another 1000 does not fit.
    EXPECT_FALSE(link.Send(Packet(1000), Timestamp::Millis(8)));
}

TEST(SimulatedLinkTest, JitterReordersOnlyWhenAllowed) {
    for (bool reorder : {false, true}) {
        SimulatedLink link({.delay = TimeDelta::Millis(20), .jitter = TimeDelta::Millis(80),
                            .allow_reordering = reorder},
                           3);
        for (int i = 0; i < 500; ++i) {
            link.Send(Packet(100, static_cast<uint8_t>(i)), Timestamp::Millis(10 * i));
        }
        int reordered = 0;
        int previous = -1;
        for (auto& d : link.Deliver(Timestamp::Seconds(100))) {
            const TimeDelta transit = d.arrival - d.sent;
            EXPECT_GE(transit, TimeDelta::Millis(20));
            if (reorder) {
                EXPECT_LE(transit, TimeDelta::Millis(100));
            }
            // The index comes from the send time because the one-byte tag wraps: packet 257
            // carries tag 1, but was sent at 2570 ms.
            const int index = static_cast<int>((d.sent.ms()) / 10);
            if (index < previous) ++reordered;
            // Keeping the highest index so far counts each packet that a later one overtook: the
            // order 3, 1, 2 counts two, where comparing neighbours would count one.
            previous = std::max(previous, index);
        }
        if (reorder) {
            EXPECT_GT(reordered, 100);
        } else {
            EXPECT_EQ(reordered, 0);
        }
    }
}

TEST(SimulatedLinkTest, LossRateAndBurstLength) {
    struct Case {
        double loss;
        double burst;
    } cases[] = {{0.05, 1}, {0.2, 1}, {0.1, 4}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.loss << " in bursts of " << c.burst);
        SimulatedLink link({.loss = c.loss, .mean_burst_length = c.burst}, 11);
        std::vector<bool> lost;
        for (int i = 0; i < 40000; ++i) {
            // The loss counter, read before and after each send, tells which packet was lost, and
            // the run lengths need that order.
            const uint64_t before = link.stats().lost;
            link.Send(Packet(10), Timestamp::Millis(i));
            lost.push_back(link.stats().lost > before);
        }
        EXPECT_NEAR(static_cast<double>(link.stats().lost) / 40000, c.loss, 0.01);
        int bursts = 0;
        // A burst starts at a lost packet whose predecessor got through. Lost, lost, passed, lost
        // makes two bursts of three losses, a mean of 1.5.
        for (size_t i = 0; i < lost.size(); ++i) bursts += lost[i] && (i == 0 || !lost[i - 1]);
        const double mean = static_cast<double>(link.stats().lost) / bursts;
        // Independent losses still run together now and then: a mean of 1 / (1 - loss).
        EXPECT_NEAR(mean, c.burst > 1 ? c.burst : 1 / (1 - c.loss), 0.25 * c.burst);
    }
}

// Lost packets are missing from the list and the rest stand in delivery order, so comparing two
// runs covers loss, jitter and reordering together.
TEST(SimulatedLinkTest, SameSeedSameOutcome) {
    auto run = [](uint64_t seed) {
        SimulatedLink link({.jitter = TimeDelta::Millis(50), .allow_reordering = true,
                            .loss = 0.1},
                           seed);
        for (int i = 0; i < 200; ++i) link.Send(Packet(1, uint8_t(i)), Timestamp::Millis(i));
        std::vector<std::pair<int, int64_t>> out;
        for (auto& d : link.Deliver(Timestamp::Seconds(10))) {
            out.emplace_back(d.packet[0], d.arrival.us());
        }
        return out;
    };
    EXPECT_EQ(run(5), run(5));
    EXPECT_NE(run(5), run(6));
}

// Deliveries and tasks run in time order, with the kit clock at each event's time; packets
// sent from a receiver go back over the other link.
TEST(SimulatedNetworkTest, RunsDeliveriesAndTasksInTimeOrder) {
    ScopedFakeClock clock;
    clock.SetTime(Timestamp::Seconds(1));
    SimulatedNetwork network(clock, {.delay = TimeDelta::Millis(15)},
                             {.delay = TimeDelta::Millis(5)}, 1);
    std::vector<std::string> events;
    network.b().SetReceiver([&](std::vector<uint8_t> packet, Timestamp at) {
        EXPECT_EQ(at.ms(), TimeMillis());
        events.push_back("b got " + std::to_string(packet[0]) + " at " +
                         std::to_string(at.ms() - 1000));
        // The reply's tag is 100 above the packet it answers. Packet 0 leaves a at 0, reaches b at
        // 15, and its reply 100 reaches a 5 ms later, at 20.
        network.b().Send({static_cast<uint8_t>(packet[0] + 100)});
    });
    network.a().SetReceiver([&](std::vector<uint8_t> packet, Timestamp at) {
        events.push_back("a got " + std::to_string(packet[0]) + " at " +
                         std::to_string(at.ms() - 1000));
    });
    uint8_t next = 0;
    network.AddPeriodic(TimeDelta::Millis(10), [&] {
        events.push_back("tick at " + std::to_string(TimeMillis() - 1000));
        network.a().Send({next++});
    });
    // This takes a time on the clock, which started at 1000 ms, not an offset from now. Packet 1
    // reaches b at the same moment and is expected first.
    network.ScheduleAt(Timestamp::Millis(1025), [&] { events.push_back("once at 25"); });
    // The end is included: the tick at 30 still runs. Packet 2, sent at 20, would arrive at 35 and
    // so is not among the events.
    network.RunFor(TimeDelta::Millis(30));
    EXPECT_EQ(TimeMillis(), 1030);
    // At 20 and at 30 the packet that arrives comes before the tick.
    const std::vector<std::string> expected = {
        "tick at 0",  "tick at 10",    "b got 0 at 15",   "a got 100 at 20", "tick at 20",
        "b got 1 at 25", "once at 25", "a got 101 at 30", "tick at 30",
    };
    EXPECT_EQ(events, expected);
}

}  // namespace
}  // namespace webrtc::test
