/*
 * Checks the CPU load that HardwareInfo reports between two samples. The table test injects both
 * the CPU times and the clock, so each percentage is exact, while the last test measures the real
 * process. Load is the CPU time used, divided by elapsed time times processor count, and -1.0
 * stands for an interval that gives no usable figure.
 */
#include "utils/hardware_info.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "kit/base/fake_clock.h"

namespace sonorix::utils {
namespace {

using Times = HardwareInfo::CpuTimes;

struct CpuSample {
    Times times;        // the process's CPU times at this sample
    int64_t advanceMs;  // kit clock advance before the sample
    double expected;
};

struct HardwareCase {
    const char* name;
    int32_t processors;
    std::vector<CpuSample> steps;  // the first is the construction's sample
};

TEST(HardwareInfo, LoadOverTheIntervalInPercentOfAllProcessors) {
    // CPU times are in microseconds: 400'000 + 100'000 over 1000 ms on two processors is 500'000 /
    // 2'000'000, or 25 percent. User and system time are checked separately, so one going back
    // gives -1.0 even when the sum grew. In the last case the failed call still moves the
    // baseline: the next sees 400'000 over 4'000'000, 10 percent.
    const std::vector<HardwareCase> cases = {
        {"no CPU time used", 2, {{{1000, 1000}, 0, 0}, {{1000, 1000}, 1000, -1.0}}},
        {"half a processor of two", 2, {{{0, 0}, 0, 0}, {{400'000, 100'000}, 1000, 25.0}}},
        {"one processor fully", 1, {{{0, 0}, 0, 0}, {{600'000, 400'000}, 1000, 100.0}}},
        {"above the whole machine is capped", 2, {{{0, 0}, 0, 0}, {{3'000'000, 0}, 1000, 100.0}}},
        {"system time went back", 4, {{{0, 500}, 0, 0}, {{900'000, 400}, 1000, -1.0}}},
        {"user time went back", 4, {{{500, 0}, 0, 0}, {{400, 900'000}, 1000, -1.0}}},
        {"no time passed", 2, {{{0, 0}, 0, 0}, {{100, 0}, 0, -1.0}}},
        {"each call starts the next interval",
         4,
         {{{0, 0}, 0, 0},
          {{200'000, 200'000}, 1000, 10.0},
          {{300'000, 100'000}, 500, -1.0},
          {{500'000, 300'000}, 1000, 10.0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to exist before the HardwareInfo, whose constructor takes the first sample.
        webrtc::ScopedFakeClock clock;
        clock.AdvanceTime(webrtc::TimeDelta::Seconds(1));
        size_t next = 0;
        // Captures the index by reference, so the loop below decides which sample the next call
        // reads.
        HardwareInfo info(c.processors, [&] { return c.steps[next].times; });
        EXPECT_EQ(info.get_core_count(), c.processors);
        for (next = 1; next < c.steps.size(); ++next) {
            clock.AdvanceTime(webrtc::TimeDelta::Millis(c.steps[next].advanceMs));
            EXPECT_DOUBLE_EQ(info.get_cpu_usage(), c.steps[next].expected) << "step " << next;
        }
    }
}

TEST(HardwareInfo, ReadsThisProcess) {
    HardwareInfo info;
    EXPECT_EQ(info.get_core_count(), sysconf(_SC_NPROCESSORS_ONLN));
    // Spin until the process's CPU time has visibly moved, then the load is a percentage.
    const Times start = HardwareInfo::process_cpu_times();
    // Volatile keeps the compiler from removing the loop, which has no other effect.
    volatile uint64_t sink = 0;
    for (uint64_t i = 0; i < 2'000'000'000; ++i) {
        sink = sink + i;
        // Reads the times only once in 65536 rounds, so that most of the work is the spinning
        // itself.
        if ((i & 0xFFFF) == 0) {
            const Times now = HardwareInfo::process_cpu_times();
            if (now.user + now.system > start.user + start.system + 2000) break;
        }
    }
    const double load = info.get_cpu_usage();
    EXPECT_GT(load, 0.0);
    EXPECT_LE(load, 100.0);
}

}  // namespace
}  // namespace sonorix::utils
