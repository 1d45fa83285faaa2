/*
 * Turns time spans and points into text through one helper, which takes the raw microseconds and
 * the infinity flags.
 */
#include "kit/base/time_delta.h"

#include "kit/base/timestamp.h"

namespace webrtc {
namespace {

std::string MillisText(int64_t us, bool plus_infinity, bool minus_infinity) {
    if (plus_infinity) return "+inf ms";
    if (minus_infinity) return "-inf ms";
    // Rounds ties away from zero: 1500 us prints "2 ms", -1500 us "-2 ms".
    return std::to_string(time_internal::DivideRounded(us, 1'000)) + " ms";
}

}  // namespace

std::string ToString(TimeDelta delta) {
    return MillisText(delta.us(), delta.IsPlusInfinity(), delta.IsMinusInfinity());
}

std::string ToString(Timestamp time) {
    return MillisText(time.us(), time.IsPlusInfinity(), time.IsMinusInfinity());
}

}  // namespace webrtc
