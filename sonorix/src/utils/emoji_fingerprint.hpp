// Four emoji that people on a call read to each other to compare their keys: each stands for
// one 8-byte group of a 32-byte hash, so the same hash always shows the same four emoji.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace sonorix::utils {

class EmojiFingerprint {
public:
    static constexpr std::size_t kEmojiCount = 333;
    static constexpr std::size_t kHashSize = 32;
    static constexpr std::size_t kGroupSize = 8;

    // Empty for fewer than kHashSize bytes; bytes past the first kHashSize are ignored.
    static std::string from_hash(std::span<const std::uint8_t> data);
    // The emoji index of one group: its first 8 bytes, big-endian, top bit cleared, mod 333.
    static std::size_t compute_index(std::span<const std::uint8_t> group);
    static void append_emoji(std::string& out, std::size_t index);
    static void append_codepoint(std::string& out, char32_t codepoint);
};

}  // namespace sonorix::utils
