// A point in time on the kit clock (see time_utils.h), with microsecond resolution, plus the two
// infinities. The difference of two timestamps is a TimeDelta.
#ifndef KIT_BASE_TIMESTAMP_H_
#define KIT_BASE_TIMESTAMP_H_

#include <cstdint>
#include <ostream>
#include <string>

#include "kit/base/time_delta.h"

namespace webrtc {

// Stores a microsecond count like TimeDelta but is a separate type, so the compiler rejects adding
// two points in time. A point plus or minus a span gives a point, and a point minus a point gives
// a span.
class Timestamp {
public:
    constexpr Timestamp() = default;

    template <typename T>
    static constexpr Timestamp Seconds(T value) {
        return Timestamp(time_internal::ToMicros(value, 1'000'000));
    }
    template <typename T>
    static constexpr Timestamp Millis(T value) {
        return Timestamp(time_internal::ToMicros(value, 1'000));
    }
    template <typename T>
    static constexpr Timestamp Micros(T value) {
        // A factor of 1 leaves integers as they are, so the integer limits passed in here become
        // the infinities.
        return Timestamp(time_internal::ToMicros(value, 1));
    }
    static constexpr Timestamp Zero() { return Timestamp(0); }
    static constexpr Timestamp PlusInfinity() { return Timestamp(time_internal::kPlusInfinity); }
    static constexpr Timestamp MinusInfinity() { return Timestamp(time_internal::kMinusInfinity); }

    constexpr int64_t seconds() const { return time_internal::DivideRounded(us_, 1'000'000); }
    constexpr int64_t ms() const { return time_internal::DivideRounded(us_, 1'000); }
    constexpr int64_t us() const { return us_; }

    constexpr bool IsFinite() const { return !IsPlusInfinity() && !IsMinusInfinity(); }
    constexpr bool IsPlusInfinity() const { return us_ == time_internal::kPlusInfinity; }
    constexpr bool IsMinusInfinity() const { return us_ == time_internal::kMinusInfinity; }

    constexpr Timestamp operator+(TimeDelta delta) const {
        // An infinite operand gives an infinite result, and a finite sum out of range saturates. A
        // deadline of now plus an infinite delay is therefore never reached by a finite time.
        return Timestamp(time_internal::AddMicros(us_, delta.us()));
    }
    constexpr Timestamp operator-(TimeDelta delta) const {
        return Timestamp(time_internal::AddMicros(us_, time_internal::NegateMicros(delta.us())));
    }
    constexpr TimeDelta operator-(Timestamp other) const {
        // Goes through the public Micros factory, because the raw constructor of TimeDelta is
        // private. Millis(5) - Millis(7) gives -2000 us, so the order of the operands sets the
        // sign.
        return TimeDelta::Micros(
            time_internal::AddMicros(us_, time_internal::NegateMicros(other.us_)));
    }
    constexpr Timestamp& operator+=(TimeDelta delta) { return *this = *this + delta; }
    constexpr Timestamp& operator-=(TimeDelta delta) { return *this = *this - delta; }

    // Compares the raw counts, so minus infinity sorts before every finite time and plus infinity
    // after it.
    constexpr auto operator<=>(const Timestamp&) const = default;

private:
    explicit constexpr Timestamp(int64_t us) : us_(us) {}
    int64_t us_ = 0;
};

// "+inf ms", "-inf ms", or the whole milliseconds followed by " ms".
std::string ToString(Timestamp time);
inline std::ostream& operator<<(std::ostream& os, Timestamp time) { return os << ToString(time); }

}  // namespace webrtc

#endif  // KIT_BASE_TIMESTAMP_H_
