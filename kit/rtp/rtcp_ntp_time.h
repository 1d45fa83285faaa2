#pragma once

#include <cstdint>

#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"

namespace webrtc {

// A 64-bit NTP timestamp (RFC 5905): seconds since 1900 and a binary fraction of a second.
class NtpTime {
public:
    static constexpr uint64_t kFractionsPerSecond = uint64_t{1} << 32;

    constexpr NtpTime() = default;
    constexpr explicit NtpTime(uint64_t value) : value_(value) {}
    constexpr NtpTime(uint32_t seconds, uint32_t fractions)
        : value_(uint64_t{seconds} << 32 | fractions) {}

    constexpr uint32_t seconds() const { return static_cast<uint32_t>(value_ >> 32); }
    constexpr uint32_t fractions() const { return static_cast<uint32_t>(value_); }
    constexpr bool Valid() const { return value_ != 0; }
    constexpr explicit operator uint64_t() const { return value_; }
    // The middle 32 bits, which report blocks carry as LSR (RFC 3550 6.4.1).
    constexpr uint32_t Compact() const { return static_cast<uint32_t>(value_ >> 16); }
    // Milliseconds since 1900, rounded down.
    constexpr int64_t ToMs() const {
        return int64_t{seconds()} * 1000 +
               static_cast<int64_t>((uint64_t{fractions()} * 1000) >> 32);
    }

    constexpr bool operator==(const NtpTime&) const = default;

private:
    uint64_t value_ = 0;
};

// Compact NTP times and durations: 16.16 fixed-point seconds.
constexpr TimeDelta CompactNtpToTimeDelta(uint32_t compact) {
    return TimeDelta::Micros(static_cast<int64_t>((uint64_t{compact} * 1'000'000 + 0x8000) >> 16));
}
constexpr uint32_t TimeDeltaToCompactNtp(TimeDelta delta) {
    if (delta <= TimeDelta::Zero()) return 0;
    const uint64_t compact = (static_cast<uint64_t>(delta.us()) * 65536 + 500'000) / 1'000'000;
    return compact > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(compact);
}

// Maps the kit clock onto NTP time: a fixed offset taken from the wall clock when made, so that
// times stamped into sender reports stay consistent with the kit clock that measures RTT.
class NtpClock {
public:
    NtpClock();
    // For tests: NTP time = kit time + offset.
    explicit NtpClock(TimeDelta offset) : offset_(offset) {}

    NtpTime ToNtp(Timestamp time) const;
    Timestamp ToTimestamp(NtpTime ntp) const;

private:
    TimeDelta offset_;
};

}  // namespace webrtc
