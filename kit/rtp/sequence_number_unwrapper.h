#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

namespace webrtc {

// Turns a wrapping counter (16-bit RTP sequence numbers, 32-bit RTP timestamps) into a
// monotonic 64-bit value. Each new value is placed at the nearest distance from the last one,
// so a step backwards of less than half the range counts as reordering, not as a wrap.
// The first value unwraps to itself.
template <typename T>
class Unwrapper {
    static_assert(std::is_unsigned_v<T> && sizeof(T) < sizeof(int64_t));

public:
    int64_t Unwrap(T value) {
        if (!last_) {
            last_ = static_cast<int64_t>(value);
            return *last_;
        }
        *last_ += Delta(static_cast<T>(*last_), value);
        return *last_;
    }

    // The unwrapped value without remembering it.
    int64_t PeekUnwrap(T value) const {
        if (!last_) return static_cast<int64_t>(value);
        return *last_ + Delta(static_cast<T>(*last_), value);
    }

    void Reset() { last_.reset(); }

private:
    static int64_t Delta(T from, T to) {
        constexpr int64_t kRange = int64_t{std::numeric_limits<T>::max()} + 1;
        int64_t delta = static_cast<int64_t>(static_cast<T>(to - from));
        // Exactly half the range forward is ambiguous; treat it as forward.
        if (delta > kRange / 2) delta -= kRange;
        return delta;
    }

    std::optional<int64_t> last_;
};

using SeqNumUnwrapper = Unwrapper<uint16_t>;
using RtpTimestampUnwrapper = Unwrapper<uint32_t>;

// True when a comes after b in wrapping order.
template <typename T>
constexpr bool IsNewer(T a, T b) {
    static_assert(std::is_unsigned_v<T>);
    constexpr T kHalf = static_cast<T>(std::numeric_limits<T>::max() / 2 + 1);
    if (static_cast<T>(a - b) == kHalf) return a > b;
    return a != b && static_cast<T>(a - b) < kHalf;
}

inline bool IsNewerSequenceNumber(uint16_t a, uint16_t b) { return IsNewer<uint16_t>(a, b); }
inline bool IsNewerTimestamp(uint32_t a, uint32_t b) { return IsNewer<uint32_t>(a, b); }

}  // namespace webrtc
