/*
 * Checks how a hash becomes a string of four emoji. The first 32 bytes are read as four groups of
 * eight, each group is reduced to an index below 333, and the emoji at those indexes are joined in
 * group order. The helpers build hashes from chosen group values, so a test can pick the emoji it
 * expects. The index step and the UTF-8 writer are also tested on their own.
 */
#include "utils/emoji_fingerprint.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sonorix::utils {
namespace {

std::vector<std::uint8_t> group_of(std::uint64_t value) {
    std::vector<std::uint8_t> out(8);
    // Fills from the last byte backwards while shifting the value down, which leaves the most
    // significant byte first.
    for (int i = 7; i >= 0; --i, value >>= 8) out[static_cast<std::size_t>(i)] = value & 0xFF;
    return out;
}

// A hash whose four groups hold the given values, big-endian.
std::vector<std::uint8_t> hash_of(std::initializer_list<std::uint64_t> groups) {
    std::vector<std::uint8_t> out;
    for (const auto value : groups) {
        const auto group = group_of(value);
        out.insert(out.end(), group.begin(), group.end());
    }
    return out;
}

TEST(EmojiFingerprint, ShortInputGivesNothing) {
    // One byte short of four full groups already yields the empty string, not a shorter
    // fingerprint.
    EXPECT_EQ(EmojiFingerprint::from_hash(std::vector<std::uint8_t>(31, 0)), "");
    EXPECT_EQ(EmojiFingerprint::from_hash({}), "");
}

TEST(EmojiFingerprint, ZeroHashIsFourWinks) {
    EXPECT_EQ(EmojiFingerprint::from_hash(std::vector<std::uint8_t>(32, 0)),
              "\U0001F609\U0001F609\U0001F609\U0001F609");
}

TEST(EmojiFingerprint, GroupsReadBigEndianWithoutTheTopBitModulo333) {
    struct Case {
        std::uint64_t group;
        std::size_t index;
    };
    // The first two cases show the top bit being dropped: left in, they would give 159 and 80
    // instead of 79 and 0. The 0x0100 case fixes the byte order, and 332 is the last valid index.
    const Case cases[] = {
        {0xFFFFFFFFFFFFFFFFull, 79},  // 7FFFFFFFFFFFFFFF mod 333
        {0x8000000000000000ull, 0},  {333, 0}, {334, 1}, {0x0100, 256 % 333}, {332, 332},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EmojiFingerprint::compute_index(group_of(c.group)), c.index) << c.group;
    }
}

TEST(EmojiFingerprint, EmojiOfEveryWidthAndOfTwoCodePoints) {
    struct Case {
        std::uint64_t index;
        std::string emoji;
    };
    const Case cases[] = {
        {79, "\U0001F48D"}, {43, "\u270C"},                 // three UTF-8 bytes
        {130, "\u26A1"},    {301, "\U0001F1EF\U0001F1F5"},  // a flag: two regional indicators
        {311, "1\u20E3"},  // a keycap: an ASCII digit and the enclosing keycap
        {320, "0\u20E3"},   {332, "\U0001F537"},
    };
    for (const auto& c : cases) {
        // Alternating with indexes 0 and 1 puts a known neighbour after each tested emoji, so one
        // cut short or running over is noticed.
        EXPECT_EQ(EmojiFingerprint::from_hash(hash_of({c.index, 0, c.index, 1})),
                  c.emoji + "\U0001F609" + c.emoji + "\U0001F60D")
            << c.index;
    }
}

TEST(EmojiFingerprint, BytesAfterTheFirst32AreIgnored) {
    auto hash = hash_of({1, 2, 3, 4});
    const std::string expected = EmojiFingerprint::from_hash(hash);
    hash.resize(40, 0xAB);
    EXPECT_EQ(EmojiFingerprint::from_hash(hash), expected);
    EXPECT_EQ(expected, "\U0001F60D\U0001F61B\U0001F62D\U0001F631");
}

TEST(EmojiFingerprint, CodePointsAreWrittenAsUtf8) {
    // The pairs sit on both sides of each change in encoded length: 0x7F and 0x80, 0x7FF and
    // 0x800, 0xFFFF and 0x10000.
    const std::pair<char32_t, std::string> cases[] = {
        {0x41, "A"},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F609, "\xF0\x9F\x98\x89"},
    };
    for (const auto& [codepoint, utf8] : cases) {
        // The existing character must survive, since the function appends to the string.
        std::string out = "x";
        EmojiFingerprint::append_codepoint(out, codepoint);
        EXPECT_EQ(out, "x" + utf8) << static_cast<std::uint32_t>(codepoint);
    }
}

}  // namespace
}  // namespace sonorix::utils
