/*
 * Checks how a list of RTCServer records is turned into the flat entries that the wrtc models
 * describe, and what is logged on the way. Two helpers build the inputs: one makes records with a
 * peer tag, which become reflector entries, the other records without a tag, which become STUN and
 * TURN entries. The conversion tests mostly compare whole vectors, so the order of the entries is
 * pinned along with their fields. Where log lines matter, the capture has to exist before the
 * conversion runs, because the lines are written during that call.
 */
#include "p2p/rtc_server.hpp"

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/testing/log_capture.h"

namespace sonorix::p2p {
namespace {

using Entry = wrtc::models::RTCServer;

// User name, password and the STUN flag are set here, yet the expected entries show none of them:
// a tagged server gets the user name "reflector", its tag in hex as password, and no STUN entry.
RTCServer tagged(uint64_t id, std::string ipv4, std::string ipv6, bytes::binary tag,
                 bool tcp = false) {
    return RTCServer(id, std::move(ipv4), std::move(ipv6), 443, "user", "secret-pass", true, true,
                     tcp, std::move(tag));
}

// The flags arrive as stun, turn, while the constructor takes turn before stun, so the call below
// swaps them. Both are bool, so a mix-up would still compile. The tcp argument is fixed to true,
// which lets the tests see that untagged servers still give entries with tcp false.
RTCServer plain(std::string ipv4, std::string ipv6, bool stun, bool turn,
                std::optional<std::string> username, std::optional<std::string> password) {
    return RTCServer(9, std::move(ipv4), std::move(ipv6), 3478, std::move(username),
                     std::move(password), turn, stun, true, std::nullopt);
}

// The text of each captured line without its "(file:line): " prefix and final newline.
std::vector<std::string> texts(const webrtc::LogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
        // The first match ends the prefix, so a later "): " inside the message is kept. The offset
        // is right only for lines that carry the prefix.
        const auto start = line.text.find("): ");
        std::string text = line.text.substr(start + 3);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        out.push_back(text);
    }
    return out;
}

TEST(RTCServer, ConstructorStoresEveryField) {
    // The id needs more than 32 bits, so a narrowing store would show, and turn and stun differ,
    // so swapping the two would show as well.
    const RTCServer s(1ull << 40, "1.2.3.4", "::1", 599, "u", std::nullopt, true, false, true,
                      bytes::binary{1, 2});
    EXPECT_EQ(s.id, 1ull << 40);
    EXPECT_EQ(s.ipv4, "1.2.3.4");
    EXPECT_EQ(s.ipv6, "::1");
    EXPECT_EQ(s.port, 599);
    EXPECT_EQ(s.username, "u");
    EXPECT_FALSE(s.password);
    EXPECT_TRUE(s.turn);
    EXPECT_FALSE(s.stun);
    EXPECT_TRUE(s.tcp);
    EXPECT_EQ(s.peer_tag, (bytes::binary{1, 2}));
}

TEST(RTCServer, ReflectorIdsAreRanksAmongTaggedIds) {
    // The distinct tagged ids are 7 and 500, so 7 gets rank 1 and 500 gets rank 2, whatever their
    // order in the list. Both servers with id 500 share rank 2. The untagged server has id 9 but
    // takes no rank, and its entry carries id 0.
    const std::vector<RTCServer> servers = {
        tagged(500, "10.0.0.1", "2001:db8::1", {0xAB}),
        tagged(7, "10.0.0.2", "2001:db8::2", {0x01}, true),
        plain("10.0.0.9", "", true, false, std::nullopt, std::nullopt),
        tagged(500, "10.0.0.3", "2001:db8::3", {0xCD}),
    };
    EXPECT_EQ(RTCServer::collect_endpoint_ids(servers), (std::set<uint64_t>{7, 500}));
    const std::vector<Entry> expected = {
        {2, "10.0.0.1", 443, "reflector", "ab", true, false},
        {2, "2001:db8::1", 443, "reflector", "ab", true, false},
        {1, "10.0.0.2", 443, "reflector", "01", true, true},
        {1, "2001:db8::2", 443, "reflector", "01", true, true},
        {0, "10.0.0.9", 3478, "", "", false, false},
        {2, "10.0.0.3", 443, "reflector", "cd", true, false},
        {2, "2001:db8::3", 443, "reflector", "cd", true, false},
    };
    EXPECT_EQ(RTCServer::to_rtc_servers(servers), expected);
}

TEST(RTCServer, PeerTagBecomesLowerCaseHexPassword) {
    // Bytes below 0x10 must keep their leading zero, and bytes from 0x80 up must not be
    // sign-extended, so 16 bytes give exactly 32 digits.
    const bytes::binary tag = {0x00, 0x01, 0x0A, 0x10, 0x7F, 0x80, 0xAB, 0xCD,
                               0xEF, 0xFF, 0x09, 0x90, 0x5A, 0xA5, 0x00, 0x0F};
    const auto entries = RTCServer::to_rtc_servers({tagged(3, "10.0.0.1", "", tag)});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].password, "002b8b6e6b4432ca3fe17f31a787a50c");
    EXPECT_EQ(entries[0].username, "reflector");
    EXPECT_EQ(entries[0].id, 1);
}

TEST(RTCServer, EmptyPeerTagStillMakesAReflector) {
    // The braces make an empty tag, not an absent one. Its presence alone selects the reflector
    // path, and its hex form is the empty password.
    const auto entries = RTCServer::to_rtc_servers({tagged(3, "10.0.0.1", "", {})});
    const std::vector<Entry> expected = {{1, "10.0.0.1", 443, "reflector", "", true, false}};
    EXPECT_EQ(entries, expected);
}

TEST(RTCServer, StunAndTurnEntriesOfUntaggedServers) {
    struct Case {
        const char* name;
        RTCServer server;
        std::vector<Entry> expected;
    };
    // For each address the STUN entry comes before the TURN entry, and IPv4 comes before IPv6. A
    // TURN entry needs the flag, a user name and a password; a STUN entry needs just the flag. An
    // empty address gives no entry.
    const std::vector<Case> cases = {
        {"turn without password gives only stun",
         plain("1.1.1.1", "2001:db8::1", true, true, "u", std::nullopt),
         {{0, "1.1.1.1", 3478, "", "", false, false},
          {0, "2001:db8::1", 3478, "", "", false, false}}},
        {"everything set, tcp ignored",
         plain("1.1.1.1", "2001:db8::1", true, true, "u", "p"),
         {{0, "1.1.1.1", 3478, "", "", false, false},
          {0, "1.1.1.1", 3478, "u", "p", true, false},
          {0, "2001:db8::1", 3478, "", "", false, false},
          {0, "2001:db8::1", 3478, "u", "p", true, false}}},
        {"turn only", plain("1.1.1.1", "", false, true, "u", "p"),
         {{0, "1.1.1.1", 3478, "u", "p", true, false}}},
        {"turn without user name", plain("1.1.1.1", "", false, true, std::nullopt, "p"), {}},
        {"neither flag", plain("1.1.1.1", "2001:db8::1", false, false, "u", "p"), {}},
        {"no address at all", plain("", "", true, true, "u", "p"), {}},
        {"only an IPv6 address", plain("", "2001:db8::1", true, false, "u", "p"),
         {{0, "2001:db8::1", 3478, "", "", false, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RTCServer::to_rtc_servers({c.server}), c.expected);
    }
}

TEST(RTCServer, EmptyListGivesNothing) {
    EXPECT_TRUE(RTCServer::to_rtc_servers({}).empty());
    EXPECT_TRUE(RTCServer::collect_endpoint_ids({}).empty());
}

TEST(RTCServer, ReflectorsBeyondOneByteOfIdsAreSkipped) {
    std::vector<RTCServer> servers;
    // The ids run from 10 to 2570 and their ranks from 1 to 257. Ranks 1 to 255 fit in one byte;
    // ranks 256 and 257 belong to ids 2560 and 2570, the two named in the warnings.
    for (uint64_t id = 1; id <= 257; ++id) {
        servers.push_back(tagged(id * 10, "10.0.0.1", "", {}));
    }
    // At this level the capture holds the two warnings without the lines logged for the 255
    // accepted entries.
    webrtc::LogCapture capture(webrtc::LS_WARNING);
    const auto entries = RTCServer::to_rtc_servers(servers);
    ASSERT_EQ(entries.size(), 255u);
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].id, i + 1);
    }
    EXPECT_EQ(texts(capture), (std::vector<std::string>{
                                  "Too many reflector servers, skipping server 2560",
                                  "Too many reflector servers, skipping server 2570"}));
}

TEST(RTCServer, LogLinesNameKindHostAndPortButNoCredential) {
    const std::vector<RTCServer> servers = {
        tagged(5, "10.0.0.1", "2001:db8::1", {0xDE, 0xAD, 0xBE, 0xEF}),
        plain("1.1.1.1", "", true, true, "turn-user", "turn-secret"),
    };
    webrtc::LogCapture capture(webrtc::LS_VERBOSE);
    RTCServer::to_rtc_servers(servers);
    // One line per entry, in entry order. Reflectors are logged as PHONE with a turn: address, and
    // an IPv6 host is written without brackets.
    const std::vector<std::string> expected = {
        "PHONE server: turn:10.0.0.1:443",
        "PHONE server: turn:2001:db8::1:443",
        "STUN server: stun:1.1.1.1:3478",
        "TURN server: turn:1.1.1.1:3478",
    };
    EXPECT_EQ(texts(capture), expected);
    for (const auto& line : capture.lines()) {
        // The list covers the tag in hex and the user names and passwords of both servers. The
        // search runs over the whole captured text, prefix included, so the source location must
        // not contain these words either.
        for (const char* secret : {"deadbeef", "turn-secret", "turn-user", "secret-pass", "user"}) {
            EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
        }
    }
}

}  // namespace
}  // namespace sonorix::p2p
