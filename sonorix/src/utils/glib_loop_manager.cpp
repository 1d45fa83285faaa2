#include "utils/glib_loop_manager.hpp"

#include "exceptions/exceptions.hpp"

namespace sonorix::utils {

std::mutex GLibLoopManager::mutex_;
bool GLibLoopManager::allow_eventloop_ = true;
int GLibLoopManager::references_ = 0;

void GLibLoopManager::enable_event_loop(bool enable) {
    std::lock_guard lock(mutex_);
    if (references_ > 0 && enable != allow_eventloop_) {
        throw MediaDeviceError("Unable to re-enable event loop while instances are active");
    }
    allow_eventloop_ = enable;
}

void GLibLoopManager::add_instance() {
    std::lock_guard lock(mutex_);
    ++references_;
}

void GLibLoopManager::remove_instance() {
    std::lock_guard lock(mutex_);
    // A capture destroyed without having been counted must not unlock the switch for another.
    if (references_ > 0) --references_;
}

}  // namespace sonorix::utils
