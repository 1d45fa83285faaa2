/*
 * Decodes base64 by shifting six bits per character into an accumulator and taking a byte out
 * whenever eight are there.
 */
#include "base64.hpp"

namespace wrtc::interfaces::mtproto {

namespace {

// Gives -1 for anything else, the URL-safe '-' and '_' included.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<std::vector<uint8_t>> decode_base64_lenient(std::string_view text) {
    std::vector<uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t bits = 0;
    int bitCount = 0;
    int sextets = 0;
    bool padding = false;
    for (const char c : text) {
        if (is_space(c)) continue;
        if (c == '=') {
            padding = true;
            continue;
        }
        const int value = sextet(c);
        if (value < 0 || padding) return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(value);
        bitCount += 6;
        ++sextets;
        if (bitCount >= 8) {
            bitCount -= 8;
            // For "TW" the values 19 and 22 make 1238 in 12 bits; shifted right by 4 that is 77,
            // 'M', and the low 4 bits wait for the next character.
            out.push_back(static_cast<uint8_t>(bits >> bitCount));
            bits &= (1u << bitCount) - 1;
        }
    }
    if (sextets % 4 == 1) return std::nullopt;
    return out;
}

}  // namespace wrtc::interfaces::mtproto
