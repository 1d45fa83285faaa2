// Checks that the toolchain and the test environment are what the rest of the tests assume.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

TEST(Toolchain, RunsWithLoopbackOnlySetting) {
    const char* value = std::getenv("SONORIX_LOOPBACK_ONLY");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(std::string(value), "1");
}
