#include <wrtc/utils/sync_helper.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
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
    void sleep_for(std::chrono::nanoseconds duration, std::stop_token) const override {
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
    void sleep_for(std::chrono::nanoseconds duration, std::stop_token) const override {
        sleeps.push_back(duration);
    }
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

// Time moves only by sleeping, and may be read from any thread.
class SharedFakeClock : public PacingClock {
public:
    TimePoint now() const override { return TimePoint(std::chrono::nanoseconds(nanos.load())); }
    void sleep_for(std::chrono::nanoseconds duration, std::stop_token) const override {
        nanos += duration.count();
        last_sleep = duration.count();
    }
    mutable std::atomic<int64_t> nanos{std::chrono::nanoseconds(1000s).count()};
    mutable std::atomic<int64_t> last_sleep{0};
};

// The stream manager re-aligns a reader's clock from its own thread while the reader's threads
// may be pacing on it.
TEST(SyncHelper, MayBeRealignedWhileAnotherThreadPacesOnIt) {
    SharedFakeClock clock;
    SyncHelper helper(10ms, clock);
    helper.synchronize_time();
    std::atomic<bool> stop{false};
    std::thread producer([&] {
        while (!stop) helper.wait_next_frame();
    });
    for (int i = 0; i < 2000; ++i) {
        helper.synchronize_time(i % 2 == 0 ? TimePoint{} : clock.now() + 5ms);
    }
    stop = true;
    producer.join();

    helper.synchronize_time(clock.now() + 20ms);
    helper.wait_next_frame();
    EXPECT_EQ(clock.last_sleep, std::chrono::nanoseconds(30ms).count());
}

// Time never moves: a sleep ends only when its sleeper is stopped.
class StoppableClock : public PacingClock {
public:
    TimePoint now() const override { return TimePoint(1000s); }
    void sleep_for(std::chrono::nanoseconds, std::stop_token stop) const override {
        std::unique_lock lock(mutex);
        ++sleeps;
        changed.notify_all();
        changed.wait(lock, stop, [] { return false; });
        ++woken;
        changed.notify_all();
    }
    // Waits until `predicate` holds; false after the test's bound.
    template <typename Predicate>
    bool wait(Predicate predicate) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, predicate);
    }

    mutable std::mutex mutex;
    mutable std::condition_variable_any changed;
    mutable int sleeps = 0;
    mutable int woken = 0;
};

TEST(SyncHelper, InterruptEndsTheWaitInProgressAndEveryLaterOne) {
    StoppableClock clock;
    SyncHelper helper(1h, clock);
    helper.synchronize_time();
    std::atomic<int> waits{0};
    std::thread producer([&] {
        for (int i = 0; i < 3; ++i) {
            helper.wait_next_frame();
            ++waits;
        }
    });
    ASSERT_TRUE(clock.wait([&] { return clock.sleeps == 1; }));
    EXPECT_EQ(waits, 0);
    helper.interrupt();
    producer.join();
    EXPECT_EQ(waits, 3);
    // Only the first wait slept; the stopped ones returned without sleeping at all.
    EXPECT_EQ(clock.sleeps, 1);
    EXPECT_EQ(clock.woken, 1);
}

}  // namespace
}  // namespace wrtc::utils
