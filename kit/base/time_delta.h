// A signed span of time with microsecond resolution, plus the two infinities.
//
//   TimeDelta d = TimeDelta::Millis(500);   d.ms() == 500, d.us() == 500000
//   TimeDelta::Seconds(10) > TimeDelta::Millis(9999)
#ifndef KIT_BASE_TIME_DELTA_H_
#define KIT_BASE_TIME_DELTA_H_

#include <cmath>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <type_traits>

namespace webrtc {
namespace time_internal {

// The infinities take the two end values of int64_t, so a finite count lies strictly between them
// and plain integer comparison already sorts them correctly.
inline constexpr int64_t kPlusInfinity = std::numeric_limits<int64_t>::max();
inline constexpr int64_t kMinusInfinity = std::numeric_limits<int64_t>::min();

// Scales `value` by `factor` into microseconds, rounding a fraction to the nearest unit and
// saturating to the infinities.
template <typename T>
constexpr int64_t ToMicros(T value, int64_t factor) {
    if constexpr (std::is_floating_point_v<T>) {
        const double us = static_cast<double>(value) * static_cast<double>(factor);
        // As a double the upper limit rounds up to 2^63, which no int64_t can hold, so the test
        // must be >= to keep the cast below in range.
        if (us >= static_cast<double>(kPlusInfinity)) return kPlusInfinity;
        if (us <= static_cast<double>(kMinusInfinity)) return kMinusInfinity;
        // The cast drops the fraction, so half a unit is added away from zero first: 2.5 becomes
        // 3.0 and gives 3, -2.5 becomes -3.0 and gives -3.
        return static_cast<int64_t>(us < 0 ? us - 0.5 : us + 0.5);
    } else {
        const auto v = static_cast<int64_t>(value);
        // Compares with the limit divided by the factor, so the multiplication below cannot
        // overflow. With a factor of 1 neither test can hold and the value passes through
        // unchanged, infinities included.
        if (v > kPlusInfinity / factor) return kPlusInfinity;
        if (v < kMinusInfinity / factor) return kMinusInfinity;
        return v * factor;
    }
}

// Sum of two microsecond counts where either may be infinite: an infinity wins.
constexpr int64_t AddMicros(int64_t a, int64_t b) {
    // The left operand is checked first, so it decides when the two infinities meet: plus infinity
    // added to minus infinity stays plus infinity.
    if (a == kPlusInfinity || a == kMinusInfinity) return a;
    if (b == kPlusInfinity || b == kMinusInfinity) return b;
    // The limit is moved to the other side of the comparison because a + b itself could overflow.
    // A finite sum beyond the range becomes the infinity on that side.
    if (b > 0 && a > kPlusInfinity - b) return kPlusInfinity;
    if (b < 0 && a < kMinusInfinity - b) return kMinusInfinity;
    return a + b;
}

constexpr int64_t NegateMicros(int64_t a) {
    // The infinities are swapped by hand: negating the int64_t minimum would overflow. Every other
    // value has a negative that fits.
    if (a == kPlusInfinity) return kMinusInfinity;
    if (a == kMinusInfinity) return kPlusInfinity;
    return -a;
}

// Integer division rounding to the nearest (ties away from zero), infinities kept.
constexpr int64_t DivideRounded(int64_t us, int64_t divisor) {
    if (us == kPlusInfinity || us == kMinusInfinity) return us;
    // Half the divisor is added away from zero before the truncating division. With a divisor of
    // 1000, 1499 gives 1, 1500 gives 2 and -1500 gives -2.
    return us >= 0 ? (us + divisor / 2) / divisor : (us - divisor / 2) / divisor;
}

}  // namespace time_internal

// Wraps one microsecond count. Values enter through the named factories, which fix the unit and
// saturate, and the arithmetic goes on treating the two end values as infinities.
class TimeDelta {
public:
    constexpr TimeDelta() = default;

    template <typename T>
    static constexpr TimeDelta Seconds(T value) {
        // Accepts fractions as well as integers: Seconds(0.25) stores 250000.
        return TimeDelta(time_internal::ToMicros(value, 1'000'000));
    }
    template <typename T>
    static constexpr TimeDelta Millis(T value) {
        return TimeDelta(time_internal::ToMicros(value, 1'000));
    }
    template <typename T>
    static constexpr TimeDelta Micros(T value) {
        return TimeDelta(time_internal::ToMicros(value, 1));
    }
    static constexpr TimeDelta Zero() { return TimeDelta(0); }
    static constexpr TimeDelta PlusInfinity() { return TimeDelta(time_internal::kPlusInfinity); }
    static constexpr TimeDelta MinusInfinity() { return TimeDelta(time_internal::kMinusInfinity); }

    // Whole units, rounded to the nearest; an infinity stays at the integer limits.
    constexpr int64_t seconds() const { return time_internal::DivideRounded(us_, 1'000'000); }
    constexpr int64_t ms() const { return time_internal::DivideRounded(us_, 1'000); }
    constexpr int64_t us() const { return us_; }
    constexpr int64_t ns() const {
        // ToMicros serves here as a saturating multiply by 1000, so a finite span too long for
        // 64-bit nanoseconds comes out at an integer limit too.
        return IsFinite() ? time_internal::ToMicros(us_, 1'000) : us_;
    }
    constexpr double seconds_double() const { return static_cast<double>(us_) / 1e6; }
    constexpr double ms_double() const { return static_cast<double>(us_) / 1e3; }

    constexpr bool IsZero() const { return us_ == 0; }
    constexpr bool IsFinite() const { return !IsPlusInfinity() && !IsMinusInfinity(); }
    constexpr bool IsPlusInfinity() const { return us_ == time_internal::kPlusInfinity; }
    constexpr bool IsMinusInfinity() const { return us_ == time_internal::kMinusInfinity; }
    // Minus infinity becomes plus infinity, since the negation swaps the two.
    constexpr TimeDelta Abs() const { return us_ < 0 ? -*this : *this; }

    constexpr TimeDelta operator-() const { return TimeDelta(time_internal::NegateMicros(us_)); }
    constexpr TimeDelta operator+(TimeDelta other) const {
        return TimeDelta(time_internal::AddMicros(us_, other.us_));
    }
    constexpr TimeDelta operator-(TimeDelta other) const {
        // Adds the negated operand, so the rules of AddMicros apply: plus infinity minus plus
        // infinity is plus infinity, not zero.
        return TimeDelta(time_internal::AddMicros(us_, time_internal::NegateMicros(other.us_)));
    }
    constexpr TimeDelta& operator+=(TimeDelta other) { return *this = *this + other; }
    constexpr TimeDelta& operator-=(TimeDelta other) { return *this = *this - other; }
    template <typename T>
        requires std::is_arithmetic_v<T>
    constexpr TimeDelta operator*(T factor) const {
        if (!IsFinite()) return *this;
        if constexpr (std::is_floating_point_v<T>) {
            // Multiplies as a double and lets ToMicros round and saturate: 3 us * 0.5 is 1.5 and
            // is stored as 2 us.
            return TimeDelta(time_internal::ToMicros(static_cast<double>(us_) * factor, 1));
        } else {
            int64_t product = 0;
            if (__builtin_mul_overflow(us_, static_cast<int64_t>(factor), &product)) {
                // A product can only overflow when both operands are nonzero, so comparing their
                // signs is enough to tell which infinity it ran towards.
                return (us_ < 0) == (factor < 0) ? PlusInfinity() : MinusInfinity();
            }
            return TimeDelta(product);
        }
    }
    template <typename T>
        requires std::is_arithmetic_v<T>
    constexpr TimeDelta operator/(T divisor) const {
        if (!IsFinite()) return *this;
        if constexpr (std::is_floating_point_v<T>) {
            return TimeDelta(time_internal::ToMicros(static_cast<double>(us_) / divisor, 1));
        } else {
            // Integer division truncates, unlike the floating-point branch: 7 us / 2 is 3 us,
            // while 7 us / 2.0 rounds 3.5 up to 4 us. An integer divisor must not be zero.
            return TimeDelta(us_ / static_cast<int64_t>(divisor));
        }
    }
    constexpr double operator/(TimeDelta other) const {
        // The ratio has no unit and keeps its fraction: Millis(10) / Millis(4) is 2.5.
        return static_cast<double>(us_) / static_cast<double>(other.us_);
    }

    constexpr auto operator<=>(const TimeDelta&) const = default;

private:
    // Private and explicit, so a bare integer cannot turn into a span without naming its unit.
    explicit constexpr TimeDelta(int64_t us) : us_(us) {}
    int64_t us_ = 0;
};

template <typename T>
    requires std::is_arithmetic_v<T>
constexpr TimeDelta operator*(T factor, TimeDelta delta) {
    return delta * factor;
}

// "+inf ms", "-inf ms", or the whole milliseconds followed by " ms".
std::string ToString(TimeDelta delta);
inline std::ostream& operator<<(std::ostream& os, TimeDelta delta) { return os << ToString(delta); }

}  // namespace webrtc

#endif  // KIT_BASE_TIME_DELTA_H_
