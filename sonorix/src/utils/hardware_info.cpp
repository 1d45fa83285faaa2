/*
 * Measures CPU load as the difference between two samples, each pairing the process's CPU times
 * with the kit clock. The constructor takes the first sample as a baseline, and get_cpu_usage()
 * compares a new one with it and then keeps the new one. The stored sample is shared by all
 * callers, so each call shortens the interval the next caller sees.
 */
#include "utils/hardware_info.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "kit/base/time_utils.h"

namespace sonorix::utils {
namespace {

constexpr double kPercent = 100.0;
constexpr double kNoValue = -1.0;

int32_t system_processor_count() {
    // sysconf returns -1 on failure; falling back to 1 keeps the later division valid.
    const long count = sysconf(_SC_NPROCESSORS_ONLN);
    return count > 0
               ? static_cast<int32_t>(std::min<long>(count, std::numeric_limits<int32_t>::max()))
               : 1;
}

int64_t micros(const timeval& time) {
    return static_cast<int64_t>(time.tv_sec) * 1'000'000 + time.tv_usec;
}

}  // namespace

HardwareInfo::HardwareInfo() : HardwareInfo(system_processor_count(), &process_cpu_times) {}

HardwareInfo::HardwareInfo(int32_t processorCount, CpuTimesSource source)
    : processorCount_(std::max<int32_t>(processorCount, 1)), source_(std::move(source)) {
    previous_ = take_sample();
}

HardwareInfo::CpuTimes HardwareInfo::process_cpu_times() {
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return {};
    return {micros(usage.ru_utime), micros(usage.ru_stime)};
}

HardwareInfo::Sample HardwareInfo::take_sample() const {
    const CpuTimes times = source_();
    return {times.user + times.system, times.system, times.user, webrtc::TimeMicros()};
}

double HardwareInfo::get_cpu_usage() {
    std::lock_guard lock(mutex_);
    // Sampled under the lock, so concurrent callers store their samples in the order they took
    // them.
    const Sample current = take_sample();
    const Sample previous = previous_;
    // Replaced before the checks below, so a call without a value also starts a new interval.
    previous_ = current;
    const int64_t elapsed = current.wallMicros - previous.wallMicros;
    if (current.total <= previous.total || current.system < previous.system ||
        current.user < previous.user || elapsed <= 0) {
        return kNoValue;
    }
    const double used = static_cast<double>(current.total - previous.total);
    // 2,000,000 us of CPU time over 1,000,000 us on 4 processors is 200 / 4 = 50 percent.
    const double load = used * kPercent / static_cast<double>(elapsed) / processorCount_;
    return std::min(load, kPercent);
}

uint16_t HardwareInfo::get_core_count() const {
    return static_cast<uint16_t>(
        std::min<int32_t>(processorCount_, std::numeric_limits<uint16_t>::max()));
}

}  // namespace sonorix::utils
