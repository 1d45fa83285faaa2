// The rules by which the script's numbers become native integers where a wrapped value would
// name a different port, size, id or time: the number must stand for an integer the field can
// hold, or it is refused. (Fields the script may wrap on purpose, such as bytes and enumeration
// values, keep the host's ToInt32/ToUint32 narrowing instead; see js_reader.hpp.)
#pragma once

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace sonorix::support {

// The integer of type T that `value` is: finite, without a fraction and within T's range.
template <std::integral T>
std::optional<T> exact_integer(double value) {
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    // Both bounds are exact in a double for every T up to 32 bits; 64-bit fields are BigInts.
    static_assert(sizeof(T) <= 4);
    if (value < static_cast<double>(std::numeric_limits<T>::min()) ||
        value > static_cast<double>(std::numeric_limits<T>::max())) {
        return std::nullopt;
    }
    return static_cast<T>(value);
}

// A 32-bit identifier that the script may hold signed or unsigned (the service's SSRCs are
// signed 32-bit numbers): any integer from -2^31 to 2^32-1, negative ones taken as their two's
// complement.
inline std::optional<uint32_t> bits32(double value) {
    if (!std::isfinite(value) || std::trunc(value) != value) return std::nullopt;
    if (value < -2147483648.0 || value > 4294967295.0) return std::nullopt;
    return value < 0 ? static_cast<uint32_t>(static_cast<int64_t>(value))
                     : static_cast<uint32_t>(value);
}

// A 64-bit identifier that the script may hold signed or unsigned (key fingerprints, server
// ids), from a BigInt's sign and magnitude words (least significant first): any integer from
// -2^63 to 2^64-1, negative ones taken as their two's complement.
inline std::optional<uint64_t> bits64(bool negative, std::span<const uint64_t> words) {
    uint64_t magnitude = 0;
    for (size_t i = 0; i < words.size(); ++i) {
        if (i == 0) {
            magnitude = words[0];
        } else if (words[i] != 0) {
            return std::nullopt;
        }
    }
    if (!negative) return magnitude;
    if (magnitude > (uint64_t{1} << 63)) return std::nullopt;
    return uint64_t{0} - magnitude;
}

// "from MIN to MAX", for messages.
template <std::integral T>
std::string range_text() {
    return "from " + std::to_string(std::numeric_limits<T>::min()) + " to " +
           std::to_string(std::numeric_limits<T>::max());
}

}  // namespace sonorix::support
