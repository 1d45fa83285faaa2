// The CPU load of this process, sampled by each core object: the CPU time used since the
// previous sample over the time that passed, in percent of all processors.
//
//   HardwareInfo info;
//   double load = info.get_cpu_usage();   // -1.0 when there is no value yet
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

namespace sonorix::utils {

class HardwareInfo {
public:
    // CPU time used by the process so far, in microseconds.
    struct CpuTimes {
        int64_t user = 0;
        int64_t system = 0;
    };
    using CpuTimesSource = std::function<CpuTimes()>;

    // The system's processor count and this process's own CPU times.
    HardwareInfo();
    // For tests: a fixed processor count and a given source of CPU times.
    HardwareInfo(int32_t processorCount, CpuTimesSource source);

    // The load since the previous sample (or construction), in percent of all processors and
    // at most 100; -1.0 when no CPU time was used, a CPU time went backwards or no time passed
    // on the kit clock. Every call starts the next interval.
    double get_cpu_usage();
    uint16_t get_core_count() const;

    // This process's CPU times from getrusage.
    static CpuTimes process_cpu_times();

private:
    struct Sample {
        int64_t total = 0;
        int64_t system = 0;
        int64_t user = 0;
        int64_t wallMicros = 0;
    };
    Sample take_sample() const;

    int32_t processorCount_;
    CpuTimesSource source_;
    std::mutex mutex_;
    Sample previous_;
};

}  // namespace sonorix::utils
