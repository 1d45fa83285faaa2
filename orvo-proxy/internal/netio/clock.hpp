#pragma once

#include <atomic>
#include <boost/asio/basic_waitable_timer.hpp>
#include <chrono>

namespace orvo::netio {

// The clock of every time-out and deadline of the program: the steady clock, moved forward by
// whatever advance() has added. Only tests advance it, to reach a time-out without waiting for
// it, so that how soon a thread gets its turn decides nothing; in the program it is the steady
// clock as it is.
struct Clock {
    using duration = std::chrono::steady_clock::duration;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<Clock>;
    static constexpr bool is_steady = true;

    static time_point now() noexcept {
        return time_point(std::chrono::steady_clock::now().time_since_epoch() +
                          duration(offset_.load(std::memory_order_relaxed)));
    }
    // Moves the clock forward (never back). An event loop asleep until its earliest timer's time
    // as it was sees the timers that come due by this only when it next looks at its timers;
    // adding one due before all others makes it look at once.
    static void advance(duration d) { offset_.fetch_add(d.count(), std::memory_order_relaxed); }

private:
    static inline std::atomic<rep> offset_{0};
};

using Timer = boost::asio::basic_waitable_timer<Clock>;

}  // namespace orvo::netio
