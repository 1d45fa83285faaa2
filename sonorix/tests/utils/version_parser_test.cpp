/*
 * Checks that VersionParser turns dotted text into three integers, falls back to a default version
 * when it cannot, and prints and compares the result by number.
 */
#include "utils/version_parser.hpp"

#include <gtest/gtest.h>

namespace sonorix::utils {
namespace {

TEST(VersionParser, ParsesThreeDecimalParts) {
    const struct {
        const char* text;
        VersionParser version;
    } cases[] = {
        {"12.0.0", {12, 0, 0}},
        {"8.0", {}},
        {"8.0.0.1", {}},
        {"8..0", {}},
        {"", {}},
        {"8.0.0.", {8, 0, 0}},
        {" 9.+1.2b", {9, 1, 2}},
        {"a.1.2", {}},
        {"1x.2.3", {1, 2, 3}},
        {"99999999999.0.0", {}},
        {"-3.2.1", {-3, 2, 1}},
        {"2147483647.0.0", {2147483647, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(VersionParser::parse(c.text), c.version);
    }
}

TEST(VersionParser, PrintsAndOrders) {
    EXPECT_EQ(VersionParser::parse("12.0.0").to_string(), "12.0.0");
    // The outer parentheses keep the macro from splitting its arguments at the commas in the
    // braces.
    EXPECT_EQ((VersionParser{-3, 2, 10}).to_string(), "-3.2.10");
    // Compared as text, "9.0.0" would come after "12.0.0".
    EXPECT_LT(VersionParser::parse("9.0.0"), VersionParser::parse("12.0.0"));
    EXPECT_GT(VersionParser::parse("12.0.0"), VersionParser::parse("8.1.9"));
    EXPECT_LE(VersionParser::parse("8.1.9"), VersionParser::parse("8.2.0"));
    EXPECT_GE(VersionParser::parse("8.1.10"), VersionParser::parse("8.1.9"));
    EXPECT_EQ(VersionParser::parse("13.0.0"), VersionParser::parse("13.0.0"));
}

}  // namespace
}  // namespace sonorix::utils
