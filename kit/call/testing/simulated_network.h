// The simulated network every media test runs on: two endpoints joined by one link in each
// direction, on the kit's fake clock. A link has a rate cap with a queue, a fixed delay, random
// extra delay (jitter) with or without reordering, and random or bursty loss, all from a fixed
// seed, so a test states its network and gets the same packets at the same times on every run.
//
//   ScopedFakeClock clock;
//   SimulatedNetwork network(clock, {.delay = TimeDelta::Millis(40), .loss = 0.05},
//                            {.delay = TimeDelta::Millis(40)}, /*seed=*/7);
//   network.a().SetReceiver([&](std::vector<uint8_t> packet, Timestamp at) { ... });
//   network.b().SetReceiver(...);
//   network.AddPeriodic(TimeDelta::Millis(10), [&] { sender.Tick(); });
//   network.a().Send(bytes);                        // at the clock's current time
//   network.RunFor(TimeDelta::Seconds(10));         // deliveries and ticks in time order
#ifndef KIT_CALL_TESTING_SIMULATED_NETWORK_H_
#define KIT_CALL_TESTING_SIMULATED_NETWORK_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <tuple>
#include <vector>

#include "kit/base/fake_clock.h"
#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"

namespace webrtc::test {

struct LinkConfig {
    // 0: no cap (no queueing either).
    int64_t rate_bps = 0;
    // Bytes the queue in front of the cap holds; 0: unbounded. A packet that finds it full is
    // dropped.
    size_t queue_bytes = 0;
    // What each packet costs the link beyond its own bytes (the IP, UDP and SRTP around it),
    // as the cap and the queue count it.
    size_t packet_overhead_bytes = 0;
    TimeDelta delay = TimeDelta::Zero();
    // Each packet is late by a further uniform 0..jitter.
    TimeDelta jitter = TimeDelta::Zero();
    // Without reordering a packet never arrives before one sent earlier (it waits for it).
    bool allow_reordering = false;
    // The share of packets lost, in bursts of `mean_burst_length` on average (1: each packet
    // on its own; more: a two-state Gilbert model with that mean burst).
    double loss = 0;
    double mean_burst_length = 1;
};

// One direction, sans-IO: packets in with their send time, packets out at their arrival time.
class SimulatedLink {
public:
    struct Delivery {
        std::vector<uint8_t> packet;
        Timestamp sent;
        Timestamp arrival;
    };
    struct Stats {
        uint64_t sent = 0;
        uint64_t dropped_by_queue = 0;
        uint64_t lost = 0;
        uint64_t delivered = 0;
        uint64_t bytes_delivered = 0;
    };

    SimulatedLink(const LinkConfig& config, uint64_t seed);

    // Applies to packets sent from now on.
    void SetConfig(const LinkConfig& config);
    const LinkConfig& config() const { return config_; }

    // Offers a packet at `now` (not before an earlier call's time). False when the queue had no
    // room; a packet lost on the way still counts as sent.
    bool Send(std::vector<uint8_t> packet, Timestamp now);
    std::optional<Timestamp> NextArrival() const;
    // The packets that have arrived by `now`, in order of arrival (sending order on a tie).
    std::vector<Delivery> Deliver(Timestamp now);
    // Bytes waiting for the cap at `now`.
    size_t QueuedBytes(Timestamp now);
    const Stats& stats() const { return stats_; }

private:
    double Uniform();
    bool DrawLoss();

    LinkConfig config_;
    std::mt19937_64 random_;
    bool in_burst_ = false;
    // When each packet still in the queue has left it, and its size.
    std::deque<std::pair<Timestamp, size_t>> queue_;
    Timestamp last_departure_ = Timestamp::MinusInfinity();
    Timestamp last_arrival_ = Timestamp::MinusInfinity();
    uint64_t order_ = 0;
    std::map<std::tuple<Timestamp, uint64_t>, Delivery> in_flight_;
    Stats stats_;
};

class SimulatedNetwork {
public:
    using Receiver = std::function<void(std::vector<uint8_t> packet, Timestamp arrival)>;

    class Endpoint {
    public:
        void SetReceiver(Receiver receiver) { receiver_ = std::move(receiver); }
        // Sends at the clock's current time; false when the link's queue was full.
        bool Send(std::vector<uint8_t> packet);

    private:
        friend class SimulatedNetwork;
        Endpoint(SimulatedNetwork* network, SimulatedLink* outgoing)
            : network_(network), outgoing_(outgoing) {}
        SimulatedNetwork* network_;
        SimulatedLink* outgoing_;
        Receiver receiver_;
    };

    // The clock must be the installed kit clock for as long as the network runs.
    SimulatedNetwork(FakeClock& clock, const LinkConfig& a_to_b, const LinkConfig& b_to_a,
                     uint64_t seed);
    SimulatedNetwork(const SimulatedNetwork&) = delete;
    SimulatedNetwork& operator=(const SimulatedNetwork&) = delete;

    Endpoint& a() { return a_; }
    Endpoint& b() { return b_; }
    SimulatedLink& a_to_b() { return a_to_b_; }
    SimulatedLink& b_to_a() { return b_to_a_; }

    Timestamp Now() const;
    // Runs `task` every `period`, the first time at the current time plus `offset`.
    void AddPeriodic(TimeDelta period, std::function<void()> task,
                     TimeDelta offset = TimeDelta::Zero());
    // Runs `task` once at `at`.
    void ScheduleAt(Timestamp at, std::function<void()> task);

    // Moves the clock forward event by event up to `until`: at each point in time packets
    // arrive first, then the tasks due run in the order they were added.
    void RunUntil(Timestamp until);
    void RunFor(TimeDelta duration) { RunUntil(Now() + duration); }

private:
    struct Task {
        Timestamp due;
        TimeDelta period;  // zero: once
        std::function<void()> run;
    };

    std::optional<Timestamp> NextEvent() const;

    FakeClock& clock_;
    SimulatedLink a_to_b_;
    SimulatedLink b_to_a_;
    Endpoint a_;
    Endpoint b_;
    std::vector<Task> tasks_;
};

}  // namespace webrtc::test

#endif  // KIT_CALL_TESTING_SIMULATED_NETWORK_H_
