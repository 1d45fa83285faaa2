/*
 * Exercises NativeConnection without a remote peer, first through its static reflector lookup and
 * then through connections that are really opened. The fixture registers callbacks before opening;
 * these fill the two Events queues, which the test bodies wait on or copy out. Other checks count
 * captured log lines, so a LogCapture has to exist before the action that logs. Where work is
 * posted to the connection's threads, an empty BlockingCall drains them before the assertions.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>
#include <wrtc/interfaces/native_connection.hpp>
#include <wrtc/utils/exceptions.hpp>

#include "kit/base/fake_clock.h"
#include "kit/base/testing/log_capture.h"
#include "kit/net/ip_address.h"
#include "tests/support/reflector/test_reflector.hpp"

namespace wrtc::interfaces {
namespace {

// An upper bound, not a delay: a wait ends as soon as its predicate holds, so the ten seconds are
// spent only when a test is about to fail.
constexpr auto kDeadline = std::chrono::seconds(10);

// What a connection reports, waited for without sleeping.
template <typename Event>
class Events {
public:
    // The lock lets a callback add on one thread while the test waits or reads on another.
    void add(Event event) {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }
    // The predicate runs with the mutex held, so it must not call add() or all() on the same
    // object. It is checked before the first wait, so events that arrived earlier count. A false
    // result means it still did not hold at the deadline.
    template <typename Predicate>
    bool wait_until(Predicate&& predicate) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kDeadline, [&] { return predicate(events); });
    }
    // Returns a copy, so callers can loop over it without holding the lock while more events
    // arrive.
    std::vector<Event> all() {
        std::lock_guard lock(mutex);
        return events;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Event> events;
};

// Counts lines, not occurrences: a line holding the needle twice adds 1.
size_t lines_with(const webrtc::LogCapture& logs, const std::string& needle) {
    size_t count = 0;
    for (const auto& line : logs.lines()) {
        count += line.text.find(needle) != std::string::npos ? 1 : 0;
    }
    return count;
}

webrtc::Candidate candidate_at(const std::string& host, uint16_t port) {
    webrtc::Candidate candidate;
    candidate.set_protocol("udp");
    candidate.set_address(webrtc::SocketAddress(host, port));
    return candidate;
}

// The two flags equal those of the TURN entry in the lookup test, so the credentials are what set
// a reflector apart from it there.
models::RTCServer reflector(uint8_t id, const std::string& host, uint16_t port) {
    return {id, host, port, "reflector", "0f1e2d3c4b5a69788796a5b4c3d2e1f0", true, false};
}

TEST(NativeConnectionTest, ReflectorCandidatesResolveToTheMatchingServersOnly) {
    // The candidate below asks for id 2 on port 599. Each entry after the first breaks one
    // condition: port, id, literal IP address, or being a reflector at all.
    const std::vector<models::RTCServer> servers = {
        reflector(2, "127.0.0.5", 599),
        reflector(2, "127.0.0.6", 600),                      // another port
        reflector(3, "127.0.0.7", 599),                      // another id
        reflector(2, "relay.example", 599),                  // not an IP address
        {2, "127.0.0.8", 599, "user", "pass", true, false},  // a TURN server
    };
    const auto resolved = NativeConnection::resolve_reflector_candidates(
        candidate_at("reflector-2-0f1e2d3c.reflector", 599), servers);
    // ASSERT rather than EXPECT, because the lines below index the first element.
    ASSERT_EQ(resolved.size(), 1u);
    // The name from the peer is kept; resolving only adds the server's IP address to it.
    EXPECT_EQ(resolved[0].address().hostname(), "reflector-2-0f1e2d3c.reflector");
    EXPECT_EQ(resolved[0].address().port(), 599);
    webrtc::IPAddress expected;
    ASSERT_TRUE(webrtc::IPFromString("127.0.0.5", &expected));
    EXPECT_EQ(resolved[0].address().ipaddr(), expected);

    // Names from the peer that name no server id; none may throw.
    for (const char* host :
         {"reflector-0-x.reflector", "reflector-99999999999-x.reflector",
          "reflector-4294967296-x.reflector", "reflector--x.reflector", "reflector-2.reflector",
          "reflector-+2-x.reflector", "reflector-2x-y.reflector", "other-2-x.reflector"}) {
        // Id 2 on port 599 is in the list, so a lenient number parser that took "+2" or "2x" as 2
        // would find a match and fail here. 4294967296 is 2^32, one more than 32 bits can hold.
        SCOPED_TRACE(host);
        EXPECT_TRUE(NativeConnection::resolve_reflector_candidates(candidate_at(host, 599), servers)
                        .empty());
    }
    // Leading zeros are the same id.
    EXPECT_EQ(NativeConnection::resolve_reflector_candidates(
                  candidate_at("reflector-002-x.reflector", 599), servers)
                  .size(),
              1u);
}

class OpenConnectionTest : public ::testing::Test {
protected:
    // Replaces the held connection without closing it, so a test that opens more than once closes
    // the previous one first.
    std::shared_ptr<NativeConnection> open(std::vector<models::RTCServer> servers, bool p2pAllowed,
                                           const utils::json& custom = utils::json()) {
        connection =
            std::make_shared<NativeConnection>(std::move(servers), p2pAllowed, true, custom);
        // Both callbacks are set before open(), so reports made while opening are not missed. They
        // capture the fixture and must not run after it is gone.
        connection->on_connection_change([this](ConnectionState state, bool was) {
            states.add({state, was});
        });
        connection->on_ice_candidate(
            [this](const models::IceCandidate& candidate) { candidates.add(candidate.sdp); });
        connection->open();
        return connection;
    }
    // Closing here comes before member destruction. The queues are declared after the connection
    // and are therefore destroyed before it, while its callbacks still refer to them.
    void TearDown() override {
        // Null when the test has already closed and reset the connection itself.
        if (connection) {
            connection->close();
        }
    }

    std::shared_ptr<NativeConnection> connection;
    Events<std::pair<ConnectionState, bool>> states;
    Events<std::string> candidates;
};

TEST_F(OpenConnectionTest, RemoteParametersAppliedAgainChangeNothing) {
    webrtc::LogCapture logs;
    open({}, true);
    // The connection's own fingerprint stands in for the peer's, which gives a well-formed value
    // without a second connection.
    auto fingerprint = [&] { return connection->local_fingerprint(); };
    const models::PeerIceParameters remote{"ufrag", "passwordpasswordpassword", true};
    connection->set_remote_params(remote, fingerprint(), "actpass");
    connection->set_remote_params(remote, fingerprint(), "actpass");
    // The same fingerprint with another role is new.
    connection->set_remote_params(remote, fingerprint(), "active");
    // Returns only after the tasks queued earlier on the network thread have run, so their log
    // lines can be counted.
    connection->network_thread().BlockingCall([] {});
    // Three calls carry the same ICE parameters: the first is applied and two are skipped. For
    // DTLS only the second call is a repeat, since the third changes the role, hence one line.
    EXPECT_EQ(lines_with(logs, "Remote ICE parameters unchanged, skipping"), 2u);
    EXPECT_EQ(lines_with(logs, "Remote DTLS parameters unchanged, skipping"), 1u);
    // The password never reaches the log.
    EXPECT_EQ(lines_with(logs, remote.pwd), 0u);
    EXPECT_THROW(connection->add_ice_candidate({"", 0, "candidate:not a candidate"}),
                 SdpParseException);
}

TEST_F(OpenConnectionTest, StandaloneReflectorsIgnoreReflectorCandidates) {
    // A candidate on a reflector host that no server of the list matches: without standalone
    // reflectors it is warned about and used unresolved; with them it is ignored.
    const models::IceCandidate candidate(
        "", 0, "candidate:1 1 udp 2130706431 reflector-9-0f1e.reflector 599 typ relay");
    // Only a JSON true inside a top-level object turns the switch on. The text "true" and an
    // object wrapped in an array both leave it off, so the warning still appears.
    const struct {
        const char* name;
        const char* switches;
        size_t warnings;
    } cases[] = {
        {"no switches", "{}", 1},
        {"standalone", R"({"network_standalone_reflectors": true})", 0},
        {"standalone as text", R"({"network_standalone_reflectors": "true"})", 1},
        {"switches in an array", R"([{"network_standalone_reflectors": true}])", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh capture for each case, so the count starts at zero.
        webrtc::LogCapture logs;
        open({}, true, utils::json::parse(c.switches));
        // No thread is drained before counting, so the warning has to be logged by the time this
        // call returns.
        connection->add_ice_candidate(candidate);
        EXPECT_EQ(lines_with(logs, "No REFLECTOR server matches reflector-9-0f1e.reflector"),
                  c.warnings);
        connection->close();
        connection.reset();
    }
}

TEST_F(OpenConnectionTest, RelayOnlyGathersNoDirectCandidates) {
    sonorix::testing::TestReflector relay;
    open({reflector(1, "127.0.0.1", relay.port())}, false);
    // Without this wait the loop below could run over an empty list and pass without checking
    // anything.
    ASSERT_TRUE(candidates.wait_until([](const auto& all) { return !all.empty(); }));
    for (const auto& line : candidates.all()) {
        EXPECT_NE(line.find(" typ relay"), std::string::npos) << line;
    }
}

TEST_F(OpenConnectionTest, DirectPathsAllowedGatherHostCandidates) {
    open({}, true);
    // Other kinds of candidate may arrive first; the wait goes on until one host candidate is
    // among them.
    EXPECT_TRUE(candidates.wait_until([](const auto& all) {
        return std::any_of(all.begin(), all.end(), [](const std::string& line) {
            return line.find(" typ host") != std::string::npos;
        });
    }));
}

TEST_F(OpenConnectionTest, FailsAfterTwentySecondsWithoutAPeer) {
    // Installed before the connection is opened, so its timing starts on the fake clock.
    webrtc::ScopedFakeClock clock;
    webrtc::LogCapture logs;
    open({}, true);
    // The watch starts with the posted start, at time zero.
    connection->network_thread().BlockingCall([] {});
    // The order matters: time moves, the network thread reacts, and then the signaling thread runs
    // whatever was handed to it. When tick() returns, a resulting state change is already
    // recorded.
    const auto tick = [&] {
        clock.AdvanceTime(webrtc::TimeDelta::Seconds(1));
        connection->network_thread().BlockingCall([] {});
        connection->signaling_thread().BlockingCall([] {});
    };
    for (int second = 0; second < 20; ++second) {
        tick();
    }
    // Twenty ticks reach 20 s exactly, which is not yet a timeout. The 21st tick passes the limit,
    // which is why the log line says 21000 ms.
    EXPECT_TRUE(states.all().empty());
    tick();
    EXPECT_EQ(states.all(),
              (std::vector<std::pair<ConnectionState, bool>>{{ConnectionState::Failed, false}}));
    EXPECT_EQ(lines_with(logs, "NativeNetworkingImpl timeout 21000 ms"), 1u);
    // Failed is final, and the watch has stopped.
    for (int second = 0; second < 5; ++second) {
        tick();
    }
    EXPECT_EQ(states.all().size(), 1u);
    EXPECT_EQ(connection->get_connection_state(), ConnectionState::Failed);
}

}  // namespace
}  // namespace wrtc::interfaces
