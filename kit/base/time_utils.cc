#include "kit/base/time_utils.h"

#include <time.h>

#include <atomic>

namespace webrtc {
namespace {

std::atomic<ClockInterface*> g_clock{nullptr};

int64_t ReadClock(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNumNanosecsPerSec + ts.tv_nsec;
}

}  // namespace

ClockInterface* SetClockForTesting(ClockInterface* clock) {
    return g_clock.exchange(clock, std::memory_order_acq_rel);
}

ClockInterface* GetClockForTesting() { return g_clock.load(std::memory_order_acquire); }

int64_t SystemTimeNanos() { return ReadClock(CLOCK_MONOTONIC); }

int64_t TimeNanos() {
    if (ClockInterface* clock = g_clock.load(std::memory_order_acquire)) {
        return clock->TimeNanos();
    }
    return SystemTimeNanos();
}

int64_t TimeMicros() { return TimeNanos() / kNumNanosecsPerMicrosec; }

int64_t TimeMillis() { return TimeNanos() / kNumNanosecsPerMillisec; }

Timestamp CurrentTime() { return Timestamp::Micros(TimeMicros()); }

int64_t TimeUTCMicros() {
    if (ClockInterface* clock = g_clock.load(std::memory_order_acquire)) {
        return clock->TimeNanos() / kNumNanosecsPerMicrosec;
    }
    return ReadClock(CLOCK_REALTIME) / kNumNanosecsPerMicrosec;
}

int64_t TimeUTCMillis() { return TimeUTCMicros() / kNumMicrosecsPerMillisec; }

}  // namespace webrtc
