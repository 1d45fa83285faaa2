/*
 * Checks the arithmetic, rounding and saturation of TimeDelta and Timestamp, then the functions
 * that read the current time. Those functions follow the system clock until a ScopedFakeClock is
 * installed, and its destruction puts back whatever was in place before. The installed clock is
 * state shared by the whole process, so two of the tests assert that none remains, and one swaps
 * clocks while a second thread reads the time.
 */
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "kit/base/fake_clock.h"
#include "kit/base/time_delta.h"
#include "kit/base/time_utils.h"
#include "kit/base/timestamp.h"

namespace webrtc {
namespace {

TEST(TimeDelta, UnitsConvert) {
    struct Case {
        TimeDelta delta;
        int64_t us;
        int64_t ms;
        int64_t seconds;
    };
    // Halves round away from zero: 1,500 us gives 2 ms and -1,500 us gives -2 ms. The 2,500 us row
    // expects 3 ms, which rounding to the nearest even number would miss.
    const Case cases[] = {
        {TimeDelta::Seconds(10), 10'000'000, 10'000, 10},
        {TimeDelta::Millis(500), 500'000, 500, 1},  // half a second rounds up
        {TimeDelta::Millis(499), 499'000, 499, 0},
        {TimeDelta::Micros(1'499), 1'499, 1, 0},
        {TimeDelta::Micros(1'500), 1'500, 2, 0},
        {TimeDelta::Micros(-1'500), -1'500, -2, 0},
        {TimeDelta::Millis(2.5), 2'500, 3, 0},
        {TimeDelta::Seconds(0.25), 250'000, 250, 0},
        {TimeDelta::Zero(), 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.delta.us(), c.us);
        // The streamed microseconds tell which row of the table failed.
        EXPECT_EQ(c.delta.ms(), c.ms) << c.delta.us();
        EXPECT_EQ(c.delta.seconds(), c.seconds) << c.delta.us();
    }
    EXPECT_EQ(TimeDelta::Millis(3).ns(), 3'000'000);
}

TEST(TimeDelta, ArithmeticAndOrder) {
    EXPECT_EQ(TimeDelta::Seconds(1) + TimeDelta::Millis(500), TimeDelta::Millis(1500));
    EXPECT_EQ(TimeDelta::Seconds(1) - TimeDelta::Millis(1500), TimeDelta::Millis(-500));
    EXPECT_EQ(TimeDelta::Millis(20) * 3, TimeDelta::Millis(60));
    EXPECT_EQ(2 * TimeDelta::Millis(20), TimeDelta::Millis(40));
    EXPECT_EQ(TimeDelta::Millis(20) * 0.5, TimeDelta::Millis(10));
    EXPECT_EQ(TimeDelta::Millis(20) / 4, TimeDelta::Millis(5));
    // Dividing by another delta gives a plain ratio, here 1,000,000 us / 250,000 us = 4.0, whereas
    // dividing by a number gives a delta.
    EXPECT_DOUBLE_EQ(TimeDelta::Seconds(1) / TimeDelta::Millis(250), 4.0);
    EXPECT_EQ(TimeDelta::Millis(-7).Abs(), TimeDelta::Millis(7));
    EXPECT_LT(TimeDelta::Millis(9'999), TimeDelta::Seconds(10));
    EXPECT_GT(TimeDelta::PlusInfinity(), TimeDelta::Seconds(1'000'000'000));
    EXPECT_LT(TimeDelta::MinusInfinity(), TimeDelta::Seconds(-1'000'000'000));
}

TEST(TimeDelta, InfinitiesSaturate) {
    EXPECT_TRUE((TimeDelta::PlusInfinity() + TimeDelta::Seconds(1)).IsPlusInfinity());
    EXPECT_TRUE((TimeDelta::PlusInfinity() - TimeDelta::Seconds(1)).IsPlusInfinity());
    EXPECT_TRUE((TimeDelta::MinusInfinity() + TimeDelta::Seconds(1)).IsMinusInfinity());
    EXPECT_TRUE((-TimeDelta::PlusInfinity()).IsMinusInfinity());
    EXPECT_TRUE((TimeDelta::PlusInfinity() * 2).IsPlusInfinity());
    // INT64_MAX seconds has no int64 microsecond count, so the factory itself has to saturate.
    EXPECT_TRUE(TimeDelta::Seconds(INT64_MAX).IsPlusInfinity());
    // The sum would pass INT64_MAX by 4; signed overflow is undefined in C++, so the result must
    // become infinite instead of wrapping.
    EXPECT_TRUE((TimeDelta::Micros(INT64_MAX - 1) + TimeDelta::Micros(5)).IsPlusInfinity());
    EXPECT_TRUE((TimeDelta::Micros(INT64_MAX / 2) * 3).IsPlusInfinity());
    // The magnitude is about 1.5 times INT64_MAX, and the sign of the product picks the infinity.
    EXPECT_TRUE((TimeDelta::Micros(INT64_MAX / 2) * -3).IsMinusInfinity());
    EXPECT_FALSE(TimeDelta::PlusInfinity().IsFinite());
    EXPECT_EQ(ToString(TimeDelta::PlusInfinity()), "+inf ms");
    EXPECT_EQ(ToString(TimeDelta::Millis(-12)), "-12 ms");
}

TEST(Timestamp, DifferencesAreDeltas) {
    const Timestamp start = Timestamp::Millis(1'000);
    const Timestamp later = start + TimeDelta::Seconds(20);
    EXPECT_EQ(later - start, TimeDelta::Seconds(20));
    EXPECT_EQ(later.ms(), 21'000);
    EXPECT_EQ((later - TimeDelta::Millis(500)).us(), 20'500'000);
    EXPECT_LT(Timestamp::MinusInfinity(), Timestamp::Zero());
    EXPECT_TRUE((Timestamp::MinusInfinity() + TimeDelta::Seconds(5)).IsMinusInfinity());
    EXPECT_TRUE((Timestamp::PlusInfinity() - start).IsPlusInfinity());
    EXPECT_EQ(ToString(Timestamp::Seconds(2)), "2000 ms");
}

TEST(Clock, SystemClockIsMonotonic) {
    // Fatal on purpose: with a fake clock installed, the checks below would say nothing about the
    // system clock.
    ASSERT_EQ(GetClockForTesting(), nullptr);
    const int64_t a = TimeMicros();
    const int64_t b = TimeMicros();
    // Equality is allowed because both reads can fall within the same microsecond.
    EXPECT_LE(a, b);
    EXPECT_GT(TimeUTCMillis(), int64_t{1'600'000'000'000});  // after September 2020
}

TEST(FakeClock, StandsStillUntilMoved) {
    ScopedFakeClock clock;
    EXPECT_EQ(TimeMillis(), 0);
    EXPECT_EQ(TimeMillis(), 0);
    clock.AdvanceTime(TimeDelta::Millis(1'500));
    EXPECT_EQ(TimeMillis(), 1'500);
    EXPECT_EQ(TimeMicros(), 1'500'000);
    EXPECT_EQ(TimeNanos(), 1'500'000'000);
    EXPECT_EQ(CurrentTime(), Timestamp::Millis(1'500));
    // With the clock at 1,500 ms: 1,500 - 1,000 = 500 elapsed, 2,000 - 1,500 = 500 remaining, and
    // 1,500 + 10 = 1,510.
    EXPECT_EQ(TimeSince(1'000), 500);
    EXPECT_EQ(TimeUntil(2'000), 500);
    EXPECT_EQ(TimeAfter(10), 1'510);
    clock.SetTime(Timestamp::Seconds(100));
    EXPECT_EQ(TimeMillis(), 100'000);
    // The fake clock drives UTC time as well, so it reads 100 s after zero, not today's date.
    EXPECT_EQ(TimeUTCMillis(), 100'000);
}

TEST(FakeClock, ScopesNestAndRestore) {
    {
        ScopedFakeClock outer;
        outer.SetTime(Timestamp::Seconds(5));
        {
            ScopedFakeClock inner;
            inner.SetTime(Timestamp::Seconds(9));
            EXPECT_EQ(TimeMillis(), 9'000);
        }
        EXPECT_EQ(TimeMillis(), 5'000);
    }
    EXPECT_EQ(GetClockForTesting(), nullptr);
}

// Kit threads read the time while tests install and destroy their clocks: a reader must never
// use a clock that its owner has uninstalled and destroyed.
TEST(FakeClock, ClocksComeAndGoWhileAnotherThreadReadsTheTime) {
    std::atomic<bool> done{false};
    std::atomic<int64_t> reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            // Time jumps between system and fake clocks here, so successive reads have no order to
            // check, only a lower bound.
            EXPECT_GE(TimeNanos(), 0);
            reads.fetch_add(1);
        }
    });
    // At least 2000 clocks, and on until the reader has read the time a while (bounded).
    for (int i = 0; i < 2'000'000 && (i < 2'000 || reads.load() < 1'000); ++i) {
        // Each pass destroys its clock at the closing brace, so the reader keeps meeting clocks
        // that are about to be freed.
        auto clock = std::make_unique<ScopedFakeClock>();
        clock->AdvanceTime(TimeDelta::Millis(i + 1));
        // A new clock starts at zero, so nothing carries over from the previous pass. A fatal
        // assertion here would return with the reader still joinable, and destroying such a
        // std::thread terminates the process.
        EXPECT_EQ(TimeMillis(), i + 1);
    }
    // Must come before the join, since the reader loops until it sees this flag.
    done.store(true);
    reader.join();
    EXPECT_GE(reads.load(), 1'000);
    EXPECT_EQ(GetClockForTesting(), nullptr);
}

TEST(FakeClockDeathTest, RefusesToGoBackwards) {
    // This style runs the death test in a freshly executed copy of the binary instead of
    // continuing from a bare fork, which is fragile once other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ScopedFakeClock clock;
    clock.SetTime(Timestamp::Seconds(10));
    EXPECT_DEATH(clock.SetTime(Timestamp::Seconds(9)), "cannot go backwards");
}

}  // namespace
}  // namespace webrtc
