#include "kit/base/time_utils.h"

#include <time.h>

#include <atomic>
#include <mutex>
#include <optional>

namespace webrtc {
namespace {

std::atomic<ClockInterface*> g_clock{nullptr};
// Readers of a test clock hold this while they use it, so that a clock being uninstalled (and
// then destroyed by its owner) is never in use on another thread. A test clock serializes its
// reads anyway; the system clock's path never takes it.
std::mutex g_clock_use;

// The installed test clock's time, read under that lock; nothing when none is installed.
std::optional<int64_t> TestClockNanos() {
    if (g_clock.load(std::memory_order_acquire) == nullptr) return std::nullopt;
    std::lock_guard use(g_clock_use);
    if (ClockInterface* clock = g_clock.load(std::memory_order_acquire)) {
        return clock->TimeNanos();
    }
    return std::nullopt;
}

int64_t ReadClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNumNanosecsPerSec + ts.tv_nsec;
}

}  // namespace

ClockInterface* SetClockForTesting(ClockInterface* clock) {
    // Waits for every reader still using the clock it replaces.
    std::lock_guard change(g_clock_use);
    return g_clock.exchange(clock, std::memory_order_acq_rel);
}

ClockInterface* GetClockForTesting() { return g_clock.load(std::memory_order_acquire); }

int64_t SystemTimeNanos() { return ReadClock(CLOCK_MONOTONIC); }

int64_t TimeNanos() {
    if (const auto nanos = TestClockNanos()) return *nanos;
    return SystemTimeNanos();
}

int64_t TimeMicros() { return TimeNanos() / kNumNanosecsPerMicrosec; }

int64_t TimeMillis() { return TimeNanos() / kNumNanosecsPerMillisec; }

Timestamp CurrentTime() { return Timestamp::Micros(TimeMicros()); }

int64_t TimeUTCMicros() {
    if (const auto nanos = TestClockNanos()) return *nanos / kNumNanosecsPerMicrosec;
    return ReadClock(CLOCK_REALTIME) / kNumNanosecsPerMicrosec;
}

int64_t TimeUTCMillis() { return TimeUTCMicros() / kNumMicrosecsPerMillisec; }

}  // namespace webrtc
