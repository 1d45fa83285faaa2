#include <wrtc/utils/sync_helper.hpp>

#include <condition_variable>
#include <mutex>

namespace wrtc::utils {
namespace {

class SteadyPacingClock final : public PacingClock {
public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
    void sleep_for(std::chrono::nanoseconds duration, std::stop_token stop) const override {
        // Nothing ever notifies it but the stop request, so a frame period is slept through
        // unless the producer is stopped.
        std::mutex mutex;
        std::condition_variable_any woken;
        std::unique_lock lock(mutex);
        woken.wait_for(lock, stop, duration, [] { return false; });
    }
};

}  // namespace

const PacingClock& PacingClock::steady() {
    // Never destroyed: readers may pace themselves while the process exits.
    static const auto* const clock = new SteadyPacingClock();
    return *clock;
}

SyncHelper::SyncHelper(std::chrono::nanoseconds frame_time, const PacingClock& clock)
    : frame_time(std::chrono::duration_cast<Duration>(frame_time)), clock(clock) {}

void SyncHelper::synchronize_time(std::chrono::steady_clock::time_point time) {
    const auto aligned = time.time_since_epoch().count() > 0 ? time : clock.now();
    next_frame_time = aligned.time_since_epoch().count();
}

void SyncHelper::wait_next_frame() {
    const Duration next(next_frame_time.fetch_add(frame_time.count()) + frame_time.count());
    const auto remaining = std::chrono::steady_clock::time_point(next) - clock.now();
    if (remaining > Duration::zero() && !stop.stop_requested()) {
        clock.sleep_for(remaining, stop.get_token());
    }
}

void SyncHelper::interrupt() {
    stop.request_stop();
}

}  // namespace wrtc::utils
