/*
 * Passes a flag between threads with a mutex and a condition variable; because the flag is stored,
 * a Set that comes before the Wait is not missed.
 */
#include "kit/base/event.h"

#include <chrono>

namespace webrtc {

Event::Event() : Event(false, false) {}

Event::Event(bool manual_reset, bool initially_signaled)
    : manual_reset_(manual_reset), signaled_(initially_signaled) {}

void Event::Set() {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = true;
    // Wakes every waiter, but with auto-reset the first to retake the lock clears the flag and the
    // others find it false and go on waiting.
    cv_.notify_all();
}

void Event::Reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    signaled_ = false;
}

bool Event::Wait(TimeDelta give_up_after) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto is_set = [this] { return signaled_; };
    if (give_up_after.IsPlusInfinity()) {
        cv_.wait(lock, is_set);
    } else if (give_up_after <= TimeDelta::Zero()) {
        // A timed wait of zero would still sleep for the timer slack.
        if (!signaled_) return false;
    } else if (!cv_.wait_for(lock, std::chrono::microseconds(give_up_after.us()),
                             is_set)) {
        return false;
    }
    if (!manual_reset_) signaled_ = false;
    return true;
}

}  // namespace webrtc
