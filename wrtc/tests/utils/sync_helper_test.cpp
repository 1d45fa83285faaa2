#include <wrtc/utils/sync_helper.hpp>

#include <chrono>
#include <vector>

#include <gtest/gtest.h>

namespace wrtc::utils {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// Time stands still except when the helper sleeps; sleeps are recorded.
class FakePacingClock : public PacingClock {
public:
    TimePoint now() const override { return current; }
    void sleep_for(std::chrono::nanoseconds duration) const override {
        sleeps.push_back(duration);
        current += duration;
    }
    mutable TimePoint current{std::chrono::seconds(1000)};
    mutable std::vector<std::chrono::nanoseconds> sleeps;
};

TEST(SyncHelper, SleepsOneFrameAtATime) {
    FakePacingClock clock;
    SyncHelper helper(10ms, clock);
    helper.synchronize_time();  // zero: align to now
    helper.wait_next_frame();
    clock.current += 3ms;  // producing the frame took 3 ms
    helper.wait_next_frame();
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{10ms, 7ms}));
}

TEST(SyncHelper, LateProducerCatchesUpWithoutSleepingOrSkipping) {
    FakePacingClock clock;
    SyncHelper helper(10ms, clock);
    helper.synchronize_time(clock.current);
    clock.current += 30ms;  // three frames late
    for (int i = 0; i < 3; ++i) helper.wait_next_frame();
    EXPECT_TRUE(clock.sleeps.empty());
    helper.wait_next_frame();
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{10ms}));
}

TEST(SyncHelper, PositiveTimePointIsTakenEvenInThePast) {
    FakePacingClock clock;
    SyncHelper helper(10ms, clock);
    helper.synchronize_time(clock.current - 5ms);
    helper.wait_next_frame();
    EXPECT_EQ(clock.sleeps, (std::vector<std::chrono::nanoseconds>{5ms}));
    helper.synchronize_time(clock.current + 20ms);  // a shared start in the future
    helper.wait_next_frame();
    EXPECT_EQ(clock.sleeps.back(), 30ms);
}

// The real steady clock, with sleeps recorded instead of taken.
class RecordingSteadyClock : public PacingClock {
public:
    TimePoint now() const override { return PacingClock::steady().now(); }
    void sleep_for(std::chrono::nanoseconds duration) const override { sleeps.push_back(duration); }
    mutable std::vector<std::chrono::nanoseconds> sleeps;
};

TEST(SyncHelper, SteadyClockLateStartDoesNotSleep) {
    RecordingSteadyClock clock;
    SyncHelper helper(1ms, clock);
    helper.synchronize_time(std::chrono::steady_clock::now() - 1s);
    for (int i = 0; i < 500; ++i) helper.wait_next_frame();  // still half a second behind
    EXPECT_TRUE(clock.sleeps.empty());
    helper.synchronize_time();  // aligned to now: the next frame is a whole frame away
    helper.wait_next_frame();
    ASSERT_EQ(clock.sleeps.size(), 1u);
    EXPECT_GT(clock.sleeps[0], 0ns);
    EXPECT_LE(clock.sleeps[0], 1ms);
}

}  // namespace
}  // namespace wrtc::utils
