// Holder of one object per process, made on first use from whichever thread asks first. A
// make that throws leaves nothing behind, so the next caller makes it anew instead of finding a
// broken or missing object.
//
//   static ProcessInstance<Service> instance;   // constant-initialised: no order problems
//   Service* service = instance.get_or_create([] { return std::make_unique<Service>(); });
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace wrtc::utils {

template <typename T>
class ProcessInstance {
public:
    constexpr ProcessInstance() = default;
    ProcessInstance(const ProcessInstance&) = delete;
    ProcessInstance& operator=(const ProcessInstance&) = delete;

    // The instance, made by `make` (a function returning std::unique_ptr<T>) when there is none.
    // Callers wait while another thread makes it; an exception from `make` reaches only the
    // caller whose make threw.
    template <typename Make>
    T* get_or_create(Make&& make) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!instance) {
            instance = std::forward<Make>(make)();
        }
        return instance.get();
    }

    // Destroys the instance (outside the lock, so that its destructor may not deadlock with a
    // caller); the next get_or_create makes a new one.
    void reset() {
        std::unique_ptr<T> gone;
        {
            std::lock_guard<std::mutex> lock(mutex);
            gone = std::move(instance);
        }
    }

private:
    std::mutex mutex;
    std::unique_ptr<T> instance;
};

}  // namespace wrtc::utils
