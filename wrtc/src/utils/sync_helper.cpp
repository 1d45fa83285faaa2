#include <wrtc/utils/sync_helper.hpp>

#include <thread>

namespace wrtc::utils {
namespace {

class SteadyPacingClock final : public PacingClock {
public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
    void sleep_for(std::chrono::nanoseconds duration) const override {
        std::this_thread::sleep_for(duration);
    }
};

}  // namespace

const PacingClock& PacingClock::steady() {
    static const SteadyPacingClock clock;
    return clock;
}

SyncHelper::SyncHelper(std::chrono::nanoseconds frame_time, const PacingClock& clock)
    : frame_time(frame_time), clock(clock) {}

void SyncHelper::synchronize_time(std::chrono::steady_clock::time_point time) {
    next_frame_time = time.time_since_epoch().count() > 0 ? time : clock.now();
}

void SyncHelper::wait_next_frame() {
    next_frame_time += frame_time;
    const auto remaining = next_frame_time - clock.now();
    if (remaining > std::chrono::nanoseconds::zero()) clock.sleep_for(remaining);
}

}  // namespace wrtc::utils
