/*
 * Checks how script numbers become fixed-width integers. Doubles go through an exact conversion or
 * a 32-bit pattern, and a sign with 64-bit words goes through a 64-bit pattern. A value that does
 * not fit gives an empty optional, not a rounded or wrapped one. The cases sit on both sides of
 * each limit.
 */
#include "integer_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace sonorix::support {
namespace {

TEST(IntegerRules, ExactInteger) {
    struct Case {
        double value;
        // Expected result for each target width; nullopt means the value must be refused.
        std::optional<int64_t> u16, i16, u8, i32;
    };
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {0, 0, 0, 0, 0},
        {65535, 65535, std::nullopt, std::nullopt, 65535},
        {70000, std::nullopt, std::nullopt, std::nullopt, 70000},
        {-1, std::nullopt, -1, std::nullopt, -1},
        {40000, 40000, std::nullopt, std::nullopt, 40000},
        {-32768, std::nullopt, -32768, std::nullopt, -32768},
        {255, 255, 255, 255, 255},
        {256, 256, 256, std::nullopt, 256},
        {1.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {-0.0, 0, 0, 0, 0},
        {2147483647, std::nullopt, std::nullopt, std::nullopt, 2147483647},
        {2147483648.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {-2147483648.0, std::nullopt, std::nullopt, std::nullopt, -2147483648LL},
        {nan, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {inf, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
        {-inf, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
    };
    // Brings every optional width to one type, so that a single table can hold all expectations
    // and a refusal stays distinct from zero.
    auto widen = [](auto r) -> std::optional<int64_t> {
        if (!r) return std::nullopt;
        return static_cast<int64_t>(*r);
    };
    for (const Case& c : cases) {
        // Four checks share this loop, so the trace names the input that failed.
        SCOPED_TRACE(c.value);
        EXPECT_EQ(widen(exact_integer<uint16_t>(c.value)), c.u16);
        EXPECT_EQ(widen(exact_integer<int16_t>(c.value)), c.i16);
        EXPECT_EQ(widen(exact_integer<uint8_t>(c.value)), c.u8);
        EXPECT_EQ(widen(exact_integer<int32_t>(c.value)), c.i32);
    }
    EXPECT_EQ(exact_integer<uint32_t>(4294967295.0), 4294967295u);
    EXPECT_EQ(exact_integer<uint32_t>(4294967296.0), std::nullopt);
}

// Accepts the signed and unsigned 32-bit ranges together, -2^31 to 2^32 - 1. Negatives keep their
// two's complement bits, so -1 gives 4294967295.
TEST(IntegerRules, Bits32) {
    EXPECT_EQ(bits32(0), 0u);
    EXPECT_EQ(bits32(4294967295.0), 4294967295u);
    EXPECT_EQ(bits32(-1), 4294967295u);
    EXPECT_EQ(bits32(-2147483648.0), 2147483648u);
    EXPECT_EQ(bits32(123456789), 123456789u);
    EXPECT_EQ(bits32(4294967296.0), std::nullopt);
    EXPECT_EQ(bits32(-2147483649.0), std::nullopt);
    EXPECT_EQ(bits32(1.5), std::nullopt);
    EXPECT_EQ(bits32(std::nan("")), std::nullopt);
}

TEST(IntegerRules, Bits64) {
    const uint64_t max = std::numeric_limits<uint64_t>::max();
    // 2^63 is the largest magnitude a negative value may have, and its negation modulo 2^64 is
    // itself.
    const uint64_t top = uint64_t{1} << 63;
    struct Case {
        bool negative;
        // Magnitude, least significant word first: {5, 1} is 5 + 1 * 2^64.
        std::vector<uint64_t> words;
        std::optional<uint64_t> expected;
    };
    const Case cases[] = {
        {false, {}, 0},
        {false, {5}, 5},
        {false, {max}, max},
        {true, {1}, max},                 // -1
        {true, {top}, top},               // -2^63
        {true, {top + 1}, std::nullopt},  // -2^63 - 1
        {false, {5, 0}, 5},               // a zero high word is still in range
        {false, {5, 1}, std::nullopt},    // 2^64 + 5
        {true, {1, 1}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bits64(c.negative, c.words), c.expected);
    }
}

// The 64-bit limits must appear digit for digit; a double would turn the upper one into
// 9223372036854775808.
TEST(IntegerRules, RangeText) {
    EXPECT_EQ(range_text<uint16_t>(), "from 0 to 65535");
    EXPECT_EQ(range_text<int64_t>(), "from -9223372036854775808 to 9223372036854775807");
}

}  // namespace
}  // namespace sonorix::support
