#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include <wrtc/utils/sync_helper.hpp>

#include "media_test_support.hpp"

namespace sonorix::media::testing {

// A pacing clock that lets a paced thread take one step per permit: each sleep waits for a
// permit from the test and then moves the time by the sleep. The test thus knows exactly how
// many paces have passed, and when the thread has come back to its next sleep.
class GatedClock : public wrtc::utils::PacingClock {
public:
    std::chrono::steady_clock::time_point now() const override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    // A sleeper that is stopped leaves without a permit, and the time stays.
    void sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) const override {
        std::unique_lock lock(mutex_);
        ++waiting_;
        changed_.notify_all();
        const bool permitted = changed_.wait(lock, stop, [&] { return open_ || permits_ > 0; });
        --waiting_;
        if (!permitted) {
            changed_.notify_all();
            return;
        }
        if (!open_) {
            --permits_;
        }
        now_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration);
        changed_.notify_all();
    }

    // Lets one more sleep end, then waits until the thread sleeps again (it has done the work
    // of that step). False when that did not happen in time.
    bool step() {
        std::unique_lock lock(mutex_);
        ++permits_;
        changed_.notify_all();
        return changed_.wait_for(lock, kDeadline, [&] { return permits_ == 0 && waiting_ > 0; });
    }
    // Waits until a thread sleeps.
    bool wait_for_sleeper() const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kDeadline, [&] { return waiting_ > 0; });
    }
    // Every sleep ends at once from now on.
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

    // Runs `stop` (which stops a thread that sleeps on this clock) and tells whether it returned
    // while no sleep was let end. The clock is opened afterwards either way, so that a stop that
    // waited for its sleeper still ends.
    bool stops_without_a_permit(const std::function<void()>& stop) {
        std::atomic<bool> returned{false};
        std::thread stopping([&] {
            stop();
            returned = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + kDeadline;
        while (!returned && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
        const bool prompt = returned;
        open();
        stopping.join();
        return prompt;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable_any changed_;
    mutable std::chrono::steady_clock::time_point now_{std::chrono::seconds(1000)};
    mutable int64_t permits_ = 0;
    mutable int waiting_ = 0;
    bool open_ = false;
};

} // namespace sonorix::media::testing
