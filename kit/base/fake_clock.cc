/*
 * Keeps a settable time under a mutex and wakes the kit threads after each change, so that they
 * work out their waits again.
 */
#include "kit/base/fake_clock.h"

#include "kit/base/checks.h"
#include "kit/base/thread.h"

namespace webrtc {

int64_t FakeClock::TimeNanos() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return time_ns_;
}

void FakeClock::SetTime(Timestamp new_time) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t new_ns = new_time.us() * kNumNanosecsPerMicrosec;
        RTC_CHECK(new_ns >= time_ns_) << "the fake clock cannot go backwards";
        time_ns_ = new_ns;
    }
    // Sleeping threads computed their wake-up from the old time.
    thread_internal::WakeAllThreads();
}

void FakeClock::AdvanceTime(TimeDelta delta) {
    // Checked before the addition, since an infinite delta has no meaningful microsecond count to
    // add.
    RTC_CHECK(delta >= TimeDelta::Zero() && delta.IsFinite());
    {
        std::lock_guard<std::mutex> lock(mutex_);
        time_ns_ += delta.us() * kNumNanosecsPerMicrosec;
    }
    thread_internal::WakeAllThreads();
}

ScopedFakeClock::ScopedFakeClock() : previous_(SetClockForTesting(this)) {}

ScopedFakeClock::~ScopedFakeClock() {
    // The previous clock goes back first, so threads woken by the next line read that one.
    SetClockForTesting(previous_);
    thread_internal::WakeAllThreads();
}

}  // namespace webrtc
