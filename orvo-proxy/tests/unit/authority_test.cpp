// How a request's target host and port are read, and the form they go on in.
#include "proxy/authority.hpp"

#include <gtest/gtest.h>

#include "netio/lookup.hpp"

namespace orvo::proxy {
namespace {

TEST(ReadAuthority, TakesOnlyAHostAndADecimalPort) {
    struct Case {
        const char* text;
        const char* hostPort;  // nullptr: refused
        const char* hostHeader;
    } cases[] = {
        {"example.com:443", "example.com:443", "example.com:443"},
        {"example.com", "example.com:8080", "example.com"},
        {"Sub_1.Example-Host.:80", "Sub_1.Example-Host.:80", "Sub_1.Example-Host.:80"},
        {"127.0.0.1:1", "127.0.0.1:1", "127.0.0.1:1"},
        {"127.0.0.1:65535", "127.0.0.1:65535", "127.0.0.1:65535"},
        {"host:00080", "host:80", "host:80"},
        // Numbers that the C library reads as IPv4 addresses go on as the address.
        {"127.1:80", "127.0.0.1:80", "127.0.0.1:80"},
        {"2130706433:80", "127.0.0.1:80", "127.0.0.1:80"},
        {"0x7f.1", "127.0.0.1:8080", "127.0.0.1"},
        {"0", "0.0.0.0:8080", "0.0.0.0"},
        {"[::1]:443", "[::1]:443", "[::1]:443"},
        {"[0:0::1]", "[::1]:8080", "[::1]"},
        {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
        // A port out of range, signed, empty, with anything behind it, or given twice.
        {"127.0.0.1:0", nullptr, nullptr},
        {"127.0.0.1:65536", nullptr, nullptr},
        {"127.0.0.1:4294967376", nullptr, nullptr},
        {"127.0.0.1:99999999999999999999999", nullptr, nullptr},
        {"127.0.0.1:-1", nullptr, nullptr},
        {"127.0.0.1:+80", nullptr, nullptr},
        {"127.0.0.1:", nullptr, nullptr},
        {"127.0.0.1:80abc", nullptr, nullptr},
        {"127.0.0.1:80/", nullptr, nullptr},
        {"127.0.0.1:80.", nullptr, nullptr},
        {"127.0.0.1:80?x", nullptr, nullptr},
        {"127.0.0.1:80#x", nullptr, nullptr},
        {"127.0.0.1:80 ", nullptr, nullptr},
        {"127.0.0.1:80:80", nullptr, nullptr},
        {"127.0.0.1: 80", nullptr, nullptr},
        // A user part, a path, characters no name has, no host at all.
        {"a@127.0.0.1:80", nullptr, nullptr},
        {"127.0.0.1/x:80", nullptr, nullptr},
        {"exa mple.com", nullptr, nullptr},
        {"example.com%2e", nullptr, nullptr},
        {"", nullptr, nullptr},
        {":80", nullptr, nullptr},
        // IPv6 only in brackets, and only an address: no zone, no other kind of literal.
        {"::1", nullptr, nullptr},
        {"[::1", nullptr, nullptr},
        {"[::1]x", nullptr, nullptr},
        {"[::1]:", nullptr, nullptr},
        {"[fe80::1%25eth0]:80", nullptr, nullptr},
        {"[v1.x]:80", nullptr, nullptr},
        {"[127.0.0.1]:80", nullptr, nullptr},
        {"[]:80", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        const auto got = readAuthority(c.text, 8080);
        if (!c.hostPort) {
            EXPECT_FALSE(got) << '"' << c.text << "\" read as " << got->hostPort();
            continue;
        }
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(got->hostPort(), c.hostPort) << c.text;
        EXPECT_EQ(got->hostHeader(), c.hostHeader) << c.text;
    }
    // A NUL inside the text is one more character no name or address has, also in brackets,
    // where an address parser reading up to the NUL would take the address before it.
    EXPECT_FALSE(readAuthority(std::string_view("a\0b:80", 6), 80));
    EXPECT_FALSE(readAuthority(std::string_view("[::1\0 x]:80", 11), 80));
}

TEST(NumericHost, ReadsWhatTheCLibraryReadsAsAnAddress) {
    struct Case {
        const char* host;
        const char* address;  // nullptr: a name
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},  {"127.1", "127.0.0.1"},        {"2130706433", "127.0.0.1"},
        {"0x7f000001", "127.0.0.1"}, {"017700000001", "127.0.0.1"}, {"::1", "::1"},
        {"localhost", nullptr},      {"127.0.0.1 x", nullptr},      {"127.0.0.1.", nullptr},
        {"08.1", nullptr},           {"4294967296", nullptr},       {"", nullptr},
        {"1e100.net", nullptr},
    };
    for (const auto& c : cases) {
        const auto got = netio::numericHost(c.host);
        if (!c.address) {
            EXPECT_FALSE(got) << c.host;
            continue;
        }
        ASSERT_TRUE(got) << c.host;
        EXPECT_EQ(got->to_string(), c.address) << c.host;
    }
}

}  // namespace
}  // namespace orvo::proxy
