// Amounts of data and rates of data, so that bits, bytes, seconds and microseconds are never
// mixed up by hand in rate arithmetic.
//
//   DataRate rate = DataRate::KilobitsPerSec(300);
//   TimeDelta drain = DataSize::Bytes(1200) / rate;        // 32 ms
//   DataSize budget = rate * TimeDelta::Millis(5);          // 187 bytes
//   DataRate measured = DataSize::Bytes(12500) / TimeDelta::Millis(100);   // 1 Mbit/s
#ifndef KIT_BASE_DATA_RATE_H_
#define KIT_BASE_DATA_RATE_H_

#include <cstdint>
#include <limits>
#include <ostream>

#include "kit/base/time_delta.h"

namespace webrtc {

// A signed number of bytes (negative amounts appear in budgets that have been overdrawn).
class DataSize {
public:
    constexpr DataSize() = default;
    static constexpr DataSize Bytes(int64_t bytes) { return DataSize(bytes); }
    static constexpr DataSize Zero() { return DataSize(0); }

    constexpr int64_t bytes() const { return bytes_; }
    constexpr int64_t bits() const { return bytes_ * 8; }
    constexpr bool IsZero() const { return bytes_ == 0; }

    constexpr DataSize operator+(DataSize other) const { return DataSize(bytes_ + other.bytes_); }
    constexpr DataSize operator-(DataSize other) const { return DataSize(bytes_ - other.bytes_); }
    constexpr DataSize& operator+=(DataSize other) { return *this = *this + other; }
    constexpr DataSize& operator-=(DataSize other) { return *this = *this - other; }
    constexpr auto operator<=>(const DataSize&) const = default;

private:
    explicit constexpr DataSize(int64_t bytes) : bytes_(bytes) {}
    int64_t bytes_ = 0;
};

// A non-negative rate in bits per second, or plus infinity for "no limit".
class DataRate {
public:
    constexpr DataRate() = default;
    static constexpr DataRate BitsPerSec(int64_t bps) { return DataRate(bps < 0 ? 0 : bps); }
    static constexpr DataRate KilobitsPerSec(int64_t kbps) { return BitsPerSec(kbps * 1000); }
    static constexpr DataRate Zero() { return DataRate(0); }
    static constexpr DataRate Infinity() { return DataRate(std::numeric_limits<int64_t>::max()); }

    constexpr int64_t bps() const { return bps_; }
    constexpr int64_t kbps() const { return (bps_ + 500) / 1000; }
    constexpr double bps_double() const { return static_cast<double>(bps_); }
    constexpr bool IsZero() const { return bps_ == 0; }
    constexpr bool IsFinite() const { return bps_ != std::numeric_limits<int64_t>::max(); }

    constexpr DataRate operator+(DataRate other) const {
        if (!IsFinite() || !other.IsFinite()) return Infinity();
        return DataRate(bps_ + other.bps_);
    }
    // Never below zero.
    constexpr DataRate operator-(DataRate other) const {
        if (!IsFinite()) return Infinity();
        return BitsPerSec(bps_ - other.bps_);
    }
    constexpr DataRate operator*(double factor) const {
        if (!IsFinite()) return Infinity();
        const double scaled = static_cast<double>(bps_) * factor;
        if (scaled >= static_cast<double>(std::numeric_limits<int64_t>::max())) return Infinity();
        return BitsPerSec(static_cast<int64_t>(scaled + 0.5));
    }
    constexpr double operator/(DataRate other) const {
        return static_cast<double>(bps_) / static_cast<double>(other.bps_);
    }
    constexpr auto operator<=>(const DataRate&) const = default;

private:
    explicit constexpr DataRate(int64_t bps) : bps_(bps) {}
    int64_t bps_ = 0;
};

// The amount sent at `rate` over `duration` (rounded down to whole bytes), exact while it fits.
constexpr DataSize operator*(DataRate rate, TimeDelta duration) {
    const __int128 bits_us = static_cast<__int128>(rate.bps()) * duration.us();
    const __int128 bytes = bits_us / 8'000'000;
    if (!rate.IsFinite() || !duration.IsFinite() || bytes > std::numeric_limits<int64_t>::max() ||
        bytes < std::numeric_limits<int64_t>::min()) {
        return DataSize::Bytes(
            static_cast<int64_t>(rate.bps_double() * duration.seconds_double() / 8));
    }
    return DataSize::Bytes(static_cast<int64_t>(bytes));
}
constexpr DataSize operator*(TimeDelta duration, DataRate rate) {
    return rate * duration;
}

// The rate that carries `size` in `duration`; zero over a zero or negative duration.
constexpr DataRate operator/(DataSize size, TimeDelta duration) {
    if (duration <= TimeDelta::Zero()) return DataRate::Zero();
    return DataRate::BitsPerSec(size.bits() * 1'000'000 / duration.us());
}

// How long `size` takes at `rate`; plus infinity at a zero rate.
constexpr TimeDelta operator/(DataSize size, DataRate rate) {
    if (rate.IsZero()) return TimeDelta::PlusInfinity();
    if (!rate.IsFinite()) return TimeDelta::Zero();
    return TimeDelta::Micros(size.bits() * 1'000'000 / rate.bps());
}

inline std::ostream& operator<<(std::ostream& os, DataRate rate) {
    if (!rate.IsFinite()) return os << "+inf bps";
    return os << rate.kbps() << " kbps";
}
inline std::ostream& operator<<(std::ostream& os, DataSize size) {
    return os << size.bytes() << " bytes";
}

}  // namespace webrtc

#endif  // KIT_BASE_DATA_RATE_H_
