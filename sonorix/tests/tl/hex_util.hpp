// Hex text to bytes and back for readable expected values in tests; spaces are ignored.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sonorix::testing {

// Throws std::invalid_argument on any other character and on an odd number of digits, so a
// mistyped expected value fails loudly.
inline std::vector<std::uint8_t> from_hex(std::string_view text) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    std::vector<std::uint8_t> out;
    // Holds the first digit of a pair, or -1 between pairs. For "1f" it becomes 1, then 1 << 4 |
    // 15 gives 31. Spaces leave it unchanged, even inside a pair.
    int high = -1;
    for (char c : text) {
        if (c == ' ' || c == '\n') continue;
        if (high < 0) {
            high = nibble(c);
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd number of hex digits");
    return out;
}

template <class Container>
std::string to_hex(const Container& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    // Copying into an unsigned byte keeps both table indexes within 0 to 15 even if the container
    // holds signed chars.
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
    }
    return out;
}

}  // namespace sonorix::testing
