// A clock that stands still until a test moves it. While a ScopedFakeClock lives it is the kit
// clock: TimeMillis() and friends read it, and delayed tasks on every kit thread fall due by it.
//
//   ScopedFakeClock clock;                          // starts at time zero
//   thread->PostDelayedTask(task, TimeDelta::Seconds(10));
//   clock.AdvanceTime(TimeDelta::Seconds(10));      // the task is now due and runs
//   thread->BlockingCall([] {});                    // returns after it has run
//
// A blocking call made after AdvanceTime runs after every delayed task that the advance made due.
// Install the clock before posting the delayed tasks that should follow it (a task posted on the
// system clock is due at a system time), and keep it alive while kit threads may read it.
#ifndef KIT_BASE_FAKE_CLOCK_H_
#define KIT_BASE_FAKE_CLOCK_H_

#include <cstdint>
#include <mutex>

#include "kit/base/time_delta.h"
#include "kit/base/time_utils.h"
#include "kit/base/timestamp.h"

namespace webrtc {

class FakeClock : public ClockInterface {
public:
    FakeClock() = default;
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    int64_t TimeNanos() const override;

    // Time never goes backwards: a point before the current time is a programming error.
    void SetTime(Timestamp new_time);
    void AdvanceTime(TimeDelta delta);

private:
    mutable std::mutex mutex_;
    int64_t time_ns_ = 0;
};

// Installs itself as the kit clock for its lifetime and restores the previous clock after.
class ScopedFakeClock : public FakeClock {
public:
    ScopedFakeClock();
    ~ScopedFakeClock() override;

private:
    ClockInterface* previous_;
};

}  // namespace webrtc

#endif  // KIT_BASE_FAKE_CLOCK_H_
