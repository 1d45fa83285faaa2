/*
 * Converts between kit time and 64-bit NTP time by adding or subtracting one offset, fixed at
 * construction.
 */
#include "kit/rtp/rtcp_ntp_time.h"

#include "kit/base/time_utils.h"

namespace webrtc {
namespace {

// Seconds from the NTP epoch (1900) to the Unix epoch (1970).
constexpr int64_t kNtpToUnixEpochSeconds = 2'208'988'800;

}  // namespace

NtpClock::NtpClock()
    : offset_(TimeDelta::Seconds(kNtpToUnixEpochSeconds) +
              TimeDelta::Micros(TimeUTCMicros() - TimeMicros())) {}

NtpTime NtpClock::ToNtp(Timestamp time) const {
    const int64_t us = (time + offset_).us();
    // Times at or before the NTP epoch become the zero value, for which Valid() is false.
    if (us <= 0) return NtpTime();
    const uint64_t seconds = static_cast<uint64_t>(us / 1'000'000);
    // Adding half the divisor rounds to nearest: 500000 us gives 2^31.
    const uint64_t fraction =
        ((static_cast<uint64_t>(us % 1'000'000) << 32) + 500'000) / 1'000'000;
    return NtpTime((seconds << 32) + fraction);
}

Timestamp NtpClock::ToTimestamp(NtpTime ntp) const {
    const auto value = static_cast<uint64_t>(ntp);
    // Rounds to the nearest microsecond, which undoes the rounding in ToNtp.
    const int64_t us = static_cast<int64_t>(value >> 32) * 1'000'000 +
                       static_cast<int64_t>(((value & 0xffffffff) * 1'000'000 + (1ull << 31)) >> 32);
    return Timestamp::Micros(us) - offset_;
}

}  // namespace webrtc
