// The event-loop switch of screen capture. No event loop is ever run on this platform: the
// switch is only recorded, and it may not change while a screen capture exists.
#pragma once

#include <mutex>

namespace sonorix::utils {

class GLibLoopManager {
public:
    GLibLoopManager() = delete;

    // Throws MediaDeviceError "Unable to re-enable event loop while instances are active" when a
    // screen capture exists and `enable` differs from the recorded value; setting the recorded
    // value again is always allowed.
    static void enable_event_loop(bool enable);
    static bool is_event_loop_running() { return false; }

    // A screen capture opens and is destroyed.
    static void add_instance();
    static void remove_instance();

private:
    static std::mutex mutex_;
    static bool allow_eventloop_;
    static int references_;
};

}  // namespace sonorix::utils
