// The kit clock: one monotonic clock for everything (task delays, time-outs, activity times).
// Tests replace it with a FakeClock (fake_clock.h) and move time by hand.
//
//   int64_t start = TimeMillis();
//   ...
//   if (TimeSince(start) >= kTimeoutMs) { ... }
#ifndef KIT_BASE_TIME_UTILS_H_
#define KIT_BASE_TIME_UTILS_H_

#include <cstdint>

#include "kit/base/timestamp.h"

namespace webrtc {

inline constexpr int64_t kNumMillisecsPerSec = 1'000;
inline constexpr int64_t kNumMicrosecsPerSec = 1'000'000;
inline constexpr int64_t kNumNanosecsPerSec = 1'000'000'000;
inline constexpr int64_t kNumMicrosecsPerMillisec = 1'000;
inline constexpr int64_t kNumNanosecsPerMillisec = 1'000'000;
inline constexpr int64_t kNumNanosecsPerMicrosec = 1'000;

// A source of monotonic nanoseconds that can stand in for the system clock.
class ClockInterface {
public:
    virtual ~ClockInterface() = default;
    virtual int64_t TimeNanos() const = 0;
};

// Makes `clock` the kit clock (nullptr restores the system clock); returns the previous one.
// Meant for tests: ScopedFakeClock does this for its lifetime.
ClockInterface* SetClockForTesting(ClockInterface* clock);
ClockInterface* GetClockForTesting();

// The system's monotonic clock, never faked.
int64_t SystemTimeNanos();

// The kit clock.
int64_t TimeNanos();
int64_t TimeMicros();
int64_t TimeMillis();
Timestamp CurrentTime();

// Wall-clock time since the Unix epoch; follows the fake clock when one is installed.
int64_t TimeUTCMicros();
int64_t TimeUTCMillis();

// Millisecond helpers on the kit clock.
inline int64_t TimeAfter(int64_t elapsed_ms) { return TimeMillis() + elapsed_ms; }
inline int64_t TimeDiff(int64_t later_ms, int64_t earlier_ms) { return later_ms - earlier_ms; }
inline int64_t TimeSince(int64_t earlier_ms) { return TimeMillis() - earlier_ms; }
inline int64_t TimeUntil(int64_t later_ms) { return later_ms - TimeMillis(); }

}  // namespace webrtc

#endif  // KIT_BASE_TIME_UTILS_H_
