/*
 * Send works out a packet's whole journey at once, from queueing through loss to arrival time, and
 * parks it in a map sorted by arrival. RunUntil then jumps the fake clock to the earliest arrival
 * or task, delivers what has arrived and runs the tasks due, whose own sends may add further
 * events. No real time passes, and random numbers are drawn in the order of the sends, so the same
 * calls give the same run.
 */
#include "kit/call/testing/simulated_network.h"

#include <algorithm>

#include "kit/base/checks.h"

namespace webrtc::test {

SimulatedLink::SimulatedLink(const LinkConfig& config, uint64_t seed)
    : config_(config), random_(seed) {}

void SimulatedLink::SetConfig(const LinkConfig& config) { config_ = config; }

// Uniform in [0, 1). As 1 itself cannot come up, independent loss with a share of 1 loses every
// packet.
double SimulatedLink::Uniform() {
    // 53 random bits: the same sequence on every platform, unlike the standard distributions.
    return static_cast<double>(random_() >> 11) * 0x1.0p-53;
}

bool SimulatedLink::DrawLoss() {
    if (config_.loss <= 0) return false;
    if (config_.mean_burst_length <= 1) return Uniform() < config_.loss;
    // Two states: in a burst every packet is lost. Leaving a burst has probability 1 / mean
    // burst length; entering one is set so that the share of lost packets is `loss`.
    const double leave = 1 / config_.mean_burst_length;
    // The share of time in a burst is enter / (enter + leave). For a loss of 0.1 and a mean burst
    // of 4, leave is 0.25 and enter about 0.028, which gives 0.028 / 0.278, or 0.1.
    const double enter = config_.loss >= 1 ? 1 : config_.loss * leave / (1 - config_.loss);
    // The state moves first and then decides this packet: the one that enters a burst is lost, the
    // one that leaves it passes.
    if (in_burst_) {
        if (Uniform() < leave) in_burst_ = false;
    } else if (Uniform() < enter) {
        in_burst_ = true;
    }
    return in_burst_;
}

size_t SimulatedLink::QueuedBytes(Timestamp now) {
    while (!queue_.empty() && queue_.front().first <= now) queue_.pop_front();
    size_t bytes = 0;
    for (const auto& [departure, size] : queue_) bytes += size;
    return bytes;
}

bool SimulatedLink::Send(std::vector<uint8_t> packet, Timestamp now) {
    ++stats_.sent;
    Timestamp departure = now;
    if (config_.rate_bps > 0) {
        const size_t size = packet.size() + config_.packet_overhead_bytes;
        const size_t queued = QueuedBytes(now);
        // With room for 3000 bytes and 2400 queued, a packet of 1200 is refused. It takes no link
        // time and no random draw.
        if (config_.queue_bytes > 0 && queued + size > config_.queue_bytes) {
            ++stats_.dropped_by_queue;
            return false;
        }
        // A packet starts once the one before it has left, or now on an idle link. At 1 Mbps, 1200
        // bytes take 9.6 ms, so two sent at 0 depart at 9.6 and 19.2 ms.
        const Timestamp start = std::max(now, last_departure_);
        departure = start + TimeDelta::Micros(static_cast<int64_t>(size) * 8 * 1'000'000 /
                                              config_.rate_bps);
        last_departure_ = departure;
        queue_.emplace_back(departure, size);
    }
    // Drawn after the cap, so a lost packet has still used up queue space and link time.
    if (DrawLoss()) {
        ++stats_.lost;
        return true;
    }
    Timestamp arrival = departure + config_.delay + config_.jitter * Uniform();
    // If the latest arrival so far is at 60 ms, a packet due at 52 ms is held until 60.
    if (!config_.allow_reordering) arrival = std::max(arrival, last_arrival_);
    last_arrival_ = std::max(last_arrival_, arrival);
    // The counter keeps keys unique and puts equal arrival times in sending order.
    in_flight_.emplace(std::make_tuple(arrival, order_++),
                       Delivery{std::move(packet), now, arrival});
    return true;
}

std::optional<Timestamp> SimulatedLink::NextArrival() const {
    if (in_flight_.empty()) return std::nullopt;
    return std::get<0>(in_flight_.begin()->first);
}

std::vector<SimulatedLink::Delivery> SimulatedLink::Deliver(Timestamp now) {
    std::vector<Delivery> out;
    while (!in_flight_.empty() && std::get<0>(in_flight_.begin()->first) <= now) {
        auto node = in_flight_.extract(in_flight_.begin());
        ++stats_.delivered;
        stats_.bytes_delivered += node.mapped().packet.size();
        out.push_back(std::move(node.mapped()));
    }
    return out;
}

bool SimulatedNetwork::Endpoint::Send(std::vector<uint8_t> packet) {
    return outgoing_->Send(std::move(packet), network_->Now());
}

// The second link gets an altered seed, so the two directions do not draw the same losses and
// jitter.
SimulatedNetwork::SimulatedNetwork(FakeClock& clock, const LinkConfig& a_to_b,
                                   const LinkConfig& b_to_a, uint64_t seed)
    : clock_(clock),
      a_to_b_(a_to_b, seed),
      b_to_a_(b_to_a, seed ^ 0x9e3779b97f4a7c15ull),
      a_(this, &a_to_b_),
      b_(this, &b_to_a_) {}

Timestamp SimulatedNetwork::Now() const { return Timestamp::Micros(clock_.TimeNanos() / 1000); }

void SimulatedNetwork::AddPeriodic(TimeDelta period, std::function<void()> task,
                                   TimeDelta offset) {
    // A zero period is how a task is marked as running once.
    RTC_CHECK(period > TimeDelta::Zero());
    tasks_.push_back({Now() + offset, period, std::move(task)});
}

void SimulatedNetwork::ScheduleAt(Timestamp at, std::function<void()> task) {
    tasks_.push_back({at, TimeDelta::Zero(), std::move(task)});
}

std::optional<Timestamp> SimulatedNetwork::NextEvent() const {
    std::optional<Timestamp> next;
    for (const SimulatedLink* link : {&a_to_b_, &b_to_a_}) {
        if (auto arrival = link->NextArrival(); arrival && (!next || *arrival < *next)) {
            next = arrival;
        }
    }
    for (const Task& task : tasks_) {
        if (!next || task.due < *next) next = task.due;
    }
    return next;
}

void SimulatedNetwork::RunUntil(Timestamp until) {
    while (true) {
        const std::optional<Timestamp> next = NextEvent();
        if (!next || *next > until) break;
        // A task may be scheduled in the past; it then runs at the current time, as the clock is
        // not turned back.
        if (*next > Now()) clock_.SetTime(*next);
        const Timestamp now = Now();
        for (auto [link, endpoint] : {std::pair{&a_to_b_, &b_}, std::pair{&b_to_a_, &a_}}) {
            for (auto& delivery : link->Deliver(now)) {
                if (endpoint->receiver_) {
                    endpoint->receiver_(std::move(delivery.packet), delivery.arrival);
                }
            }
        }
        // One task at a time: a task may add tasks or send packets that arrive at once.
        for (size_t i = 0; i < tasks_.size();) {
            if (tasks_[i].due > now) {
                ++i;
                continue;
            }
            // Copied out, and the entry updated or erased, before the call: the task may add
            // tasks, which can move the vector's storage.
            std::function<void()> run = tasks_[i].run;
            if (tasks_[i].period > TimeDelta::Zero()) {
                // Counted from the due time and not from `now`, so the period does not drift.
                tasks_[i].due += tasks_[i].period;
                ++i;
            } else {
                tasks_.erase(tasks_.begin() + static_cast<ptrdiff_t>(i));
            }
            run();
        }
    }
    // The last event may come before `until`, or there may be none.
    if (until > Now()) clock_.SetTime(until);
}

}  // namespace webrtc::test
