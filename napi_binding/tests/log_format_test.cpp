/*
 * Checks the text of a forwarded log line and the choice of console method for its severity. Both
 * have a fallback: an unknown source is labelled webrtc, and an unknown severity goes to debug.
 */
#include "log_format.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sonorix::support {
namespace {

TEST(LogFormat, Line) {
    struct Case {
        int32_t source;
        const char* file;
        uint32_t line;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {1, "port.cc", 42, "hello", "[webrtc] port.cc:42 hello"},
        {2, "calls.cpp", 89, "Connecting...", "[sonorix] calls.cpp:89 Connecting..."},
        {2, "x.cpp", 4294967295u, "", "[sonorix] x.cpp:4294967295 "},
        {7, "y.hpp", 1, "odd source", "[webrtc] y.hpp:1 odd source"},
    };
    for (const Case& c : cases) {
        utils::LogSink::LogMessage m;
        // The level stays the same for every case and does not show in the expected text.
        m.level = 2;
        m.source = c.source;
        m.file = c.file;
        m.line = c.line;
        m.message = c.text;
        EXPECT_EQ(format_log_line(m), c.expected);
    }
}

// Severities match as whole values, not as bit masks: 3 gives debug although it contains the bit
// for info.
TEST(LogFormat, ConsoleMethod) {
    EXPECT_STREQ(console_method(1), "debug");
    EXPECT_STREQ(console_method(2), "info");
    EXPECT_STREQ(console_method(4), "warn");
    EXPECT_STREQ(console_method(8), "error");
    EXPECT_STREQ(console_method(-1), "debug");
    EXPECT_STREQ(console_method(16), "debug");
    EXPECT_STREQ(console_method(3), "debug");
}

}  // namespace
}  // namespace sonorix::support
