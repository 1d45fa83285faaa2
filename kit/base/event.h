// A signal one thread waits for and another sets. Waits are in real time (not the fake clock):
// an Event is for handing over between threads, not for measuring time.
//
//   Event done;
//   thread->PostTask([&] { work(); done.Set(); });
//   done.Wait(TimeDelta::Seconds(5));   // false if it was not set in time
#ifndef KIT_BASE_EVENT_H_
#define KIT_BASE_EVENT_H_

#include <condition_variable>
#include <mutex>

#include "kit/base/time_delta.h"

namespace webrtc {

class Event {
public:
    static constexpr TimeDelta kForever = TimeDelta::PlusInfinity();

    Event();
    // A manual-reset event stays set until Reset(); an auto-reset one is cleared by the wait
    // that consumes it.
    Event(bool manual_reset, bool initially_signaled);
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    void Set();
    void Reset();
    // True when the event was set before `give_up_after` passed.
    bool Wait(TimeDelta give_up_after);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    const bool manual_reset_;
    bool signaled_;
};

}  // namespace webrtc

#endif  // KIT_BASE_EVENT_H_
