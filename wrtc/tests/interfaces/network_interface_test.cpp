/*
 * Exercises the state, callback slots and closing rules of NetworkInterface through a subclass
 * whose reports are triggered by hand. A report helper updates the inherited flags where needed,
 * calls the matching notify method, and returns whether a callback was run. The first tests cover
 * defaults, delivery, incoming-media flags and candidate parsing on one thread. The later ones
 * cover close(): it waits for a callback running on another thread, may be called from inside a
 * callback, and lets none run after it has returned.
 */
#include <wrtc/interfaces/network_interface.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/event.h"

#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>
#include <wrtc/utils/exceptions.hpp>

namespace wrtc::interfaces {
namespace {

// A connection without a transport: the test drives its reports.
class TestConnection final : public NetworkInterface {
public:
    void open() override {}
    void send_data_channel_message(const bytes::binary&) const override {}
    // The parsed result is dropped. The call matters for its exception: a malformed line makes it
    // throw SdpParseException, which the bad-line test expects.
    void add_ice_candidate(const models::IceCandidate& candidate) const override {
        parse_ice_candidate(candidate);
    }
    std::unique_ptr<media::tracks::MediaTrackInterface> add_outgoing_track(
        const webrtc::scoped_refptr<webrtc::MediaStreamTrackInterface>&) override {
        throw RTCException("Unsupported track type");
    }
    void add_incoming_audio_track(const std::weak_ptr<media::RemoteAudioSink>&) override {}
    void add_incoming_video_track(const std::weak_ptr<media::RemoteVideoSink>&, bool) override {}
    ConnectionMode get_connection_mode() const override { return ConnectionMode::Rtc; }

    // Reports as the transport stack does: the state, then the already-connected flag.
    bool report(ConnectionState state) {
        // The new state is stored before the callback runs, but the flag is passed on before it is
        // raised. The first Connected report thus arrives with false and later reports with true,
        // since nothing here lowers the flag again.
        connectionState = state;
        const bool delivered = notify_connection_change(state, alreadyConnected);
        if (state == ConnectionState::Connected) alreadyConnected = true;
        return delivered;
    }
    bool report_data_channel_open() {
        dataChannelOpen = true;
        return notify_data_channel_opened();
    }
    bool report_candidate(const std::string& line) {
        return notify_ice_candidate(models::IceCandidate("0", 0, line));
    }
    bool report_message(const bytes::binary& message) {
        return notify_data_channel_message(message);
    }

    bool closed() const { return is_closed(); }
    bool wants_audio() const { return audioIncoming; }
    bool wants_camera() const { return cameraIncoming; }
    bool wants_screen() const { return screenIncoming; }
};

constexpr char kCandidate[] =
    "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0";

TEST(NetworkInterface, NewConnectionIsConnectingAndNeverConnected) {
    TestConnection connection;
    EXPECT_EQ(connection.get_connection_state(), ConnectionState::Connecting);
    EXPECT_FALSE(connection.is_already_connected());
    EXPECT_FALSE(connection.is_data_channel_open());
    EXPECT_FALSE(connection.closed());
    // Addresses are compared: the connection must use the very network thread of the default
    // factory, not merely an equivalent one.
    EXPECT_EQ(&connection.network_thread(),
              &peer_connection::PeerConnectionFactory::get_or_create_default()->network_thread());
    EXPECT_TRUE(connection.environment().field_trials().IsEnabled("WebRTC-DataChannel-Dcsctp"));
}

TEST(NetworkInterface, DeliversReportsUntilClosedAndNeverAfter) {
    TestConnection connection;
    std::vector<std::string> got;
    // Fills all four callback slots. It is a lambda because the test needs it twice, before and
    // after close(), with the same log behind it.
    const auto install = [&] {
        connection.on_connection_change([&](ConnectionState state, bool wasConnected) {
            got.push_back("state " + std::to_string(static_cast<int>(state)) +
                          (wasConnected ? " again" : ""));
        });
        connection.on_data_channel_opened([&] { got.push_back("open"); });
        connection.on_ice_candidate(
            [&](const models::IceCandidate& candidate) { got.push_back(candidate.sdp); });
        connection.on_data_channel_message(
            [&](const bytes::binary& message) { got.push_back(std::string(message.begin(), message.end())); });
    };
    install();
    EXPECT_TRUE(connection.report(ConnectionState::Connected));
    EXPECT_TRUE(connection.report(ConnectionState::Connecting));
    EXPECT_TRUE(connection.report(ConnectionState::Connected));
    EXPECT_TRUE(connection.report_data_channel_open());
    EXPECT_TRUE(connection.report_candidate(kCandidate));
    EXPECT_TRUE(connection.report_message({'h', 'i'}));
    // Connected prints as 3 and Connecting as 2. Only the first entry lacks "again", because the
    // flag was still false when that report was made.
    EXPECT_EQ(got, (std::vector<std::string>{"state 3", "state 2 again", "state 3 again", "open",
                                             kCandidate, "hi"}));
    EXPECT_TRUE(connection.is_already_connected());
    EXPECT_TRUE(connection.is_data_channel_open());

    connection.close();
    EXPECT_TRUE(connection.closed());
    // Emptying the log lets the final check catch a delivery made after close(), whatever was
    // logged before.
    got.clear();
    // Callbacks set again after close are kept, but a closed connection reports nothing.
    install();
    EXPECT_FALSE(connection.report(ConnectionState::Failed));
    EXPECT_FALSE(connection.report_data_channel_open());
    EXPECT_FALSE(connection.report_candidate(kCandidate));
    EXPECT_FALSE(connection.report_message({'x'}));
    EXPECT_TRUE(got.empty());
    connection.close();  // a second close is harmless
}

// With no callback the report returns false, yet the connected flag is still raised. A callback
// that throws counts as delivered, and its exception must not reach the reporter.
TEST(NetworkInterface, ReportsWithoutCallbackDoNothing) {
    TestConnection connection;
    EXPECT_FALSE(connection.report(ConnectionState::Connected));
    EXPECT_TRUE(connection.is_already_connected());
    connection.on_connection_change([](ConnectionState, bool) { throw std::runtime_error("boom"); });
    EXPECT_TRUE(connection.report(ConnectionState::Connecting)) << "a throwing callback ran";
}

TEST(NetworkInterface, IncomingWishesKeepTheirOwnFlags) {
    struct Case {
        bool enable;
        bool isScreen;
        bool camera;
        bool screen;
    } cases[] = {{true, true, false, true}, {true, false, true, false},
                 {false, false, false, false}, {false, true, false, false}};
    for (const Case& c : cases) {
        TestConnection connection;
        // Sets the flag that is not under test to the opposite value first, so a mix-up between
        // the two would show. For enable and isScreen both true, this call turns the camera off,
        // the next turns the screen on, and the camera must still be off.
        connection.enable_video_incoming(!c.enable, !c.isScreen);  // the other flag, opposite
        connection.enable_video_incoming(c.enable, c.isScreen);
        EXPECT_EQ(connection.wants_camera(), c.isScreen ? !c.enable : c.camera);
        EXPECT_EQ(connection.wants_screen(), c.isScreen ? c.screen : !c.enable);
        EXPECT_FALSE(connection.wants_audio());
    }
    TestConnection connection;
    connection.enable_audio_incoming(true);
    EXPECT_TRUE(connection.wants_audio());
    EXPECT_FALSE(connection.wants_camera());
    EXPECT_FALSE(connection.wants_screen());
}

TEST(NetworkInterface, ParsesCandidatesAndRefusesBadLines) {
    const auto parsed = NetworkInterface::parse_ice_candidate(models::IceCandidate("audio", 1, kCandidate));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->sdp_mid(), "audio");
    EXPECT_EQ(parsed->sdp_mline_index(), 1);
    // The lines are empty, cut short, not a candidate, and well formed except for port 70000,
    // which exceeds the 65535 limit. Each gets a fresh connection, and the failing line is printed
    // with the error.
    for (const char* line : {"", "candidate:1 1 udp", "not a candidate at all",
                             "candidate:1 1 udp 1 127.0.0.1 70000 typ host"}) {
        TestConnection connection;
        EXPECT_THROW(connection.add_ice_candidate(models::IceCandidate("0", 0, line)),
                     SdpParseException)
            << line;
    }
}

TEST(NetworkInterface, CloseWaitsForACallbackRunningElsewhere) {
    TestConnection connection;
    webrtc::Event entered;
    webrtc::Event release;
    std::atomic<bool> finished{false};
    // The callback announces that it is running, then blocks until released. It sets finished only
    // as its last step, so a close() that returned early would see false there.
    connection.on_connection_change([&](ConnectionState, bool) {
        entered.Set();
        release.Wait(webrtc::Event::kForever);
        finished = true;
    });
    std::thread reporter([&] { connection.report(ConnectionState::Connected); });
    // Closing must not start until the callback is really running; otherwise close() would have
    // nothing to wait for and the test would prove nothing.
    ASSERT_TRUE(entered.Wait(webrtc::TimeDelta::Seconds(30)));
    std::atomic<bool> finishedWhenClosed{false};
    std::atomic<bool> closeReturned{false};
    // close() runs on a third thread, so the test thread stays free to watch it block and then
    // release the callback. The value of finished is copied right after close() returns.
    std::thread closer([&] {
        connection.close();
        finishedWhenClosed = finished.load();
        closeReturned = true;
    });
    // close() has begun once closed is set. Give it every chance to return too early: a close
    // that does not wait returns within these yields; a correct one stays blocked.
    for (int i = 0; i < 1'000'000 && !connection.closed(); ++i) std::this_thread::yield();
    ASSERT_TRUE(connection.closed());
    for (int i = 0; i < 200'000 && !closeReturned.load(); ++i) std::this_thread::yield();
    EXPECT_FALSE(closeReturned.load());
    // The release must come before the joins: the closer waits for the callback, and the callback
    // waits for this event, so joining first would hang.
    release.Set();
    closer.join();
    reporter.join();
    EXPECT_TRUE(finishedWhenClosed.load());
}

TEST(NetworkInterface, ACallbackMayCloseItsOwnConnection) {
    TestConnection connection;
    int calls = 0;
    // Here close() runs on the thread that is executing the callback. Waiting for that callback to
    // end would deadlock, so this call has to return at once. The first report still counts as
    // delivered, and the second finds the connection closed.
    connection.on_connection_change([&](ConnectionState, bool) {
        ++calls;
        connection.close();
    });
    EXPECT_TRUE(connection.report(ConnectionState::Failed));
    EXPECT_FALSE(connection.report(ConnectionState::Failed));
    EXPECT_EQ(calls, 1);
}

// Reports from two threads race with close() and with readers of the flags; under the thread
// sanitizer this also proves the flags and slots race-free.
TEST(NetworkInterface, NoCallbackRunsOnceCloseHasReturned) {
    TestConnection connection;
    std::atomic<bool> closeReturned{false};
    std::atomic<int> lateCalls{0};
    std::atomic<int> calls{0};
    connection.on_connection_change([&](ConnectionState, bool) {
        if (closeReturned.load()) ++lateCalls;
        ++calls;
    });
    connection.on_data_channel_message([&](const bytes::binary&) {
        if (closeReturned.load()) ++lateCalls;
        ++calls;
    });
    // Holds both reporters back until all three threads exist, so that their reports overlap.
    std::atomic<bool> go{false};
    const auto reporter = [&](bool states) {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 200'000; ++i) {
            const bool delivered = states ? connection.report(i % 2 ? ConnectionState::Connected
                                                                    : ConnectionState::Connecting)
                                          : connection.report_message({1});
            // A refused report alone does not end the loop, because close() may have begun without
            // having returned yet. Going on until closeReturned is set keeps reports coming
            // through that window. The iteration limit bounds the loop in any case.
            if (!delivered && closeReturned.load()) break;
        }
    };
    std::thread states(reporter, true);
    std::thread messages(reporter, false);
    std::thread reader([&] {
        while (!closeReturned.load()) {
            (void)connection.get_connection_state();
            (void)connection.is_already_connected();
            (void)connection.is_data_channel_open();
        }
    });
    go = true;
    while (calls.load() < 100) std::this_thread::yield();
    // At least 100 callbacks have run by now, so close() meets live traffic. The flag is raised
    // only after it returns, so a callback that sees the flag set is certainly late.
    connection.close();
    closeReturned = true;
    // The threads use the connection and the counters by reference, so they must be joined before
    // these go out of scope. Reading lateCalls after the joins also includes any last callback.
    states.join();
    messages.join();
    reader.join();
    EXPECT_EQ(lateCalls.load(), 0);
}

}  // namespace
}  // namespace wrtc::interfaces
