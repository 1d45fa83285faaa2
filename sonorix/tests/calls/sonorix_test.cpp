// The core object over test calls that it makes and keeps like its own: the table's checks and
// messages, the events on the update thread, the removal of ended calls, replacing a call,
// destruction and the shutdown hooks, and the static operations.
#include "sonorix.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <wrtc/models/audio_frame.hpp>
#include <wrtc/utils/json.hpp>

#include "call_test_support.hpp"
#include "core_test_peer.hpp"
#include "kit/base/fake_clock.h"
#include "kit/base/testing/log_capture.h"
#include "signaling/signaling.hpp"
#include "utils/glib_loop_manager.hpp"
#include "utils/shutdown_hook.hpp"

namespace sonorix::testing {

namespace {

using State = ConnectionInfo::State;
using Kind = ConnectionInfo::Kind;
using Report = wrtc::ConnectionState;
using Mode = media::StreamManager::Mode;
using Device = media::StreamManager::Device;
using Status = media::StreamManager::Status;
using CallType = instances::CallInterface::Type;
using media::testing::lines_with;
using Peer = SonorixTestPeer;

// Reports the P2P type and is a class of its own, so that the replacement tests can name it as the
// exact class to be replaced. It adds no behaviour to the end-to-end test call.
class TestPrivateCall : public TestE2ECall {
public:
    explicit TestPrivateCall(wrtc::utils::SafeThread& update)
        : TestE2ECall(update, CallType::P2P) {}
};
// Still reports the P2P type and still converts to TestPrivateCall, but its dynamic type differs.
// A replacement that checked the type value or used a plain dynamic_cast would accept it;
// OnlyExactlyAPrivateCallIsReplaced expects a refusal.
class DerivedPrivateCall : public TestPrivateCall {
    using TestPrivateCall::TestPrivateCall;
};
// The class that the replacement tests put in a private call's place. Its type value differs from
// that of TestPrivateCall, so get_call_type shows which of the two holds the chat id.
class TestConferenceCall : public TestE2ECall {
public:
    explicit TestConferenceCall(wrtc::utils::SafeThread& update)
        : TestE2ECall(update, CallType::CONFERENCE) {}
};

// One delivered connection event together with the chat id it was delivered for. The defaulted
// equality lets a test compare the whole recorded sequence at once, so a missing, extra or
// reordered event fails the comparison.
struct ChatEvent {
    int64_t chatId;
    ConnectionInfo info;
    bool operator==(const ChatEvent&) const = default;
};

// Gives each test a fresh core on a fake clock, with captured logs and a recorder for connection
// events. Declaration order matters: members are built from top to bottom, so the clock and the
// log capture exist before the core starts and outlive it.
class CoreTest : public ::testing::Test {
protected:
    // The kit clock before the core's update thread.
    webrtc::ScopedFakeClock clock;
    // Declared before the core, so messages from the core's construction and from its destruction
    // are both captured. Counts taken from it cover the whole test so far, not just the last step.
    webrtc::LogCapture logs;
    std::unique_ptr<Sonorix> core = std::make_unique<Sonorix>();
    std::shared_ptr<ReportingConnection> connection = std::make_shared<ReportingConnection>();
    Recorder<ChatEvent> changes;

    // The connection and the recorder are declared after the core and would be destroyed before
    // it. Handlers hold a pointer to this fixture and write to the recorder, so the core has to go
    // first. After a test that has reset the core itself, this does nothing.
    ~CoreTest() override { core.reset(); }

    // Not part of the set-up, because some tests need a core without a handler, or one that gets
    // its handler after the call was made. Calling it again or setting another handler replaces
    // nothing in the recorder: earlier events stay there.
    void listen() {
        core->on_connection_change([this](int64_t chatId, ConnectionInfo info) {
            changes.add({chatId, info});
        });
    }
    // Dereferences the core, so neither this nor settle may be called once a test has reset it.
    wrtc::utils::SafeThread& update() { return Peer::update_thread(*core); }
    // Reports travel from the signaling thread to the call's state task and on through the
    // core's own tasks (delivery, then removal).
    void settle() {
        // A blocking call returns after the tasks queued before it, but a task that one of those
        // posts lands behind it and needs the next round. A failure takes three steps on the
        // update thread: state task, delivery, removal. Four rounds cover these with one to spare;
        // a longer chain of tasks would need more.
        for (int round = 0; round < 4; ++round) {
            connection->signaling_thread().BlockingCall([] {});
            update().BlockingCall([] {});
        }
    }
    // Moves the fake time without really waiting, then lets the resulting tasks run through.
    // Time-out tests therefore finish at once and do not depend on the speed of the machine.
    void advance(int seconds) {
        clock.AdvanceTime(webrtc::TimeDelta::Seconds(seconds));
        settle();
    }
    // Asks the public listing rather than the table itself, so it sees what a script would see at
    // that moment. Removals that are still queued do not show until settle has run.
    bool in_table(int64_t chatId) { return core->calls().contains(chatId); }
    // Counts the matching lines since the fixture was built. A test that repeats an operation has
    // to expect the sum: two stops of one chat id give two "Acquiring lock" lines.
    int logged(const std::string& text) const {
        return static_cast<int>(lines_with(logs, text).size());
    }
};

// The chat id alone decides: a test call of another class and both public creation functions are
// refused with the same message. The refusal must leave the first call untouched, hence the checks
// that it was not stopped, kept its type and is still the sole entry.
TEST_F(CoreTest, ASecondCreationForAChatIdIsRefusedWhateverTheKind) {
    const auto existing = Peer::create<TestCall>(*core, 1);
    const std::string twice = "Connection cannot be initialized more than once.";
    EXPECT_EQ(refusal<ConnectionError>([&] { Peer::create<TestE2ECall>(*core, 1); }), twice);
    EXPECT_EQ(refusal<ConnectionError>([&] { core->create_call(1); }), twice);
    EXPECT_EQ(refusal<ConnectionError>([&] { core->create_p2p_call(1); }), twice);
    EXPECT_EQ(existing->stops.load(), 0);
    EXPECT_EQ(core->get_call_type(1), CallType::GROUP);
    EXPECT_EQ(core->calls().size(), 1u);
}

// Creation throws, yet the call keeps its place in the table, so the chat id stays taken until it
// is stopped. The failing creation hands the call out through the reference argument, since there
// is no return value after an exception.
TEST_F(CoreTest, ACallThatFailsToInitialiseStaysForTheScriptToStop) {
    listen();
    std::shared_ptr<TestCall> made;
    EXPECT_EQ(refusal<ConnectionError>([&] { Peer::create_failing(*core, 5, made); }),
              "Connection already made");
    ASSERT_TRUE(in_table(5));
    // Its listeners were set up before the initialisation.
    made->raise_connection_change({State::CONNECTED, Kind::NORMAL});
    // Delivery is a task on the update thread; without this wait the recorder could still be empty
    // at the comparison.
    settle();
    EXPECT_EQ(changes.events(), (std::vector<ChatEvent>{{5, {State::CONNECTED, Kind::NORMAL}}}));
    core->stop(5);
    EXPECT_FALSE(in_table(5));
    EXPECT_EQ(made->stops.load(), 1);
}

// Every operation on one call, with arguments that would be accepted.
std::vector<std::pair<const char*, std::function<void(Sonorix&, int64_t)>>> lookups() {
    using Bytes = Sonorix::Bytes;
    // The names serve as trace text and as keys for the set of exceptions in
    // OperationsForAnotherKindOfCallAreRefused, so renaming one here means renaming it there. An
    // operation missing from this list is covered by neither of the two tests that walk through
    // it.
    return {
        {"init_exchange", [](Sonorix& c, int64_t id) { c.init_exchange(id, {}, std::nullopt); }},
        {"exchange_keys", [](Sonorix& c, int64_t id) { c.exchange_keys(id, Bytes{1}, 1); }},
        {"skip_exchange", [](Sonorix& c, int64_t id) { c.skip_exchange(id, Bytes(256), true); }},
        {"connect_p2p", [](Sonorix& c, int64_t id) { c.connect_p2p(id, {}, {}, true, {}); }},
        {"send_signaling_data", [](Sonorix& c, int64_t id) { c.send_signaling_data(id, {1}); }},
        {"init_presentation", [](Sonorix& c, int64_t id) { c.init_presentation(id); }},
        {"connect", [](Sonorix& c, int64_t id) { c.connect(id, "{}", false); }},
        {"add_incoming_video",
         [](Sonorix& c, int64_t id) { c.add_incoming_video(id, 1, "e", {}); }},
        {"remove_incoming_video", [](Sonorix& c, int64_t id) { c.remove_incoming_video(id, "e"); }},
        {"send_broadcast_timestamp",
         [](Sonorix& c, int64_t id) { c.send_broadcast_timestamp(id, 1); }},
        {"send_broadcast_part",
         [](Sonorix& c, int64_t id) {
             c.send_broadcast_part(id, 1, 0, Sonorix::PartStatus::Success, false, std::nullopt);
         }},
        {"stop_presentation", [](Sonorix& c, int64_t id) { c.stop_presentation(id); }},
        {"update_audio_ssrc_mappings",
         [](Sonorix& c, int64_t id) { c.update_audio_ssrc_mappings(id, {}); }},
        {"apply_blocks", [](Sonorix& c, int64_t id) { c.apply_blocks(id, 0, 0, {}, false); }},
        {"finish_subchain_request",
         [](Sonorix& c, int64_t id) { c.finish_subchain_request(id, 0); }},
        {"get_emojis_fingerprint", [](Sonorix& c, int64_t id) { c.get_emojis_fingerprint(id); }},
        {"set_stream_sources",
         [](Sonorix& c, int64_t id) { c.set_stream_sources(id, Mode::CAPTURE, {}); }},
        {"pause", [](Sonorix& c, int64_t id) { c.pause(id); }},
        {"resume", [](Sonorix& c, int64_t id) { c.resume(id); }},
        {"mute", [](Sonorix& c, int64_t id) { c.mute(id); }},
        {"unmute", [](Sonorix& c, int64_t id) { c.unmute(id); }},
        {"send_external_frame",
         [](Sonorix& c, int64_t id) { c.send_external_frame(id, Device::MICROPHONE, {}, {}); }},
        {"time", [](Sonorix& c, int64_t id) { c.time(id, Mode::CAPTURE); }},
        {"get_state", [](Sonorix& c, int64_t id) { c.get_state(id); }},
        {"get_connection_mode", [](Sonorix& c, int64_t id) { c.get_connection_mode(id); }},
        {"get_call_type", [](Sonorix& c, int64_t id) { c.get_call_type(id); }},
    };
}

// The table holds 100123 while every lookup asks for -100123, so a lookup that dropped the sign
// would find a call and fail the test. The message has to carry the id exactly as it was asked
// for.
TEST_F(CoreTest, ALookupOfAnAbsentChatIdNamesIt) {
    Peer::create<TestCall>(*core, 100123);
    for (const auto& [name, lookup] : lookups()) {
        SCOPED_TRACE(name);
        // A plain reference to the bound name, because not every compiler accepts a structured
        // binding captured by a lambda.
        const auto& operation = lookup;
        EXPECT_EQ(refusal<ConnectionNotFound>([&] { operation(*core, -100123); }),
                  "Connection with chat id \"-100123\" not found");
    }
}

// The second call reports the P2P type, yet connect_p2p and the other private-call operations
// refuse it too. The check therefore goes by the class of the call and not by the type it reports.
TEST_F(CoreTest, OperationsForAnotherKindOfCallAreRefused) {
    Peer::create<TestCall>(*core, 1, CallType::GROUP);
    Peer::create<TestE2ECall>(*core, 2, CallType::P2P);
    // A test call is none of the private, group or conference call classes. Only the emoji
    // fingerprint is a kind the test calls can have.
    const std::set<std::string> anyCall = {"set_stream_sources",
                                           "pause",
                                           "resume",
                                           "mute",
                                           "unmute",
                                           "send_external_frame",
                                           "time",
                                           "get_state",
                                           "get_connection_mode",
                                           "get_call_type"};
    for (const auto& [name, lookup] : lookups()) {
        SCOPED_TRACE(name);
        const auto& operation = lookup;
        // These operations work on a call of any class, so they would not be refused here;
        // MediaOperationsReachAnyCall exercises several of them.
        if (anyCall.contains(name)) {
            continue;
        }
        EXPECT_EQ(refusal<ConnectionError>([&] { operation(*core, 1); }), "Invalid call type");
        // The end-to-end test call does have a fingerprint, so this one operation succeeds for
        // chat id 2 and is checked by its value after the loop. For the plain test call with chat
        // id 1 it is refused like the rest.
        if (std::string(name) != "get_emojis_fingerprint") {
            EXPECT_EQ(refusal<ConnectionError>([&] { operation(*core, 2); }), "Invalid call type");
        }
    }
    EXPECT_EQ(core->get_emojis_fingerprint(2), "\xF0\x9F\x90\xB1");
}

// What a script gets from get_call_type is coarser than what the call itself reports: outgoing and
// incoming both come back as P2P. The two rows cast from integers pin the result for raw values as
// well, 9 giving a conference and 3 giving a group.
TEST_F(CoreTest, CallTypesAreFoldedIntoThreeKinds) {
    const std::vector<std::pair<CallType, CallType>> folding = {
        {CallType::GROUP, CallType::GROUP},
        {CallType::OUTGOING, CallType::P2P},
        {CallType::INCOMING, CallType::P2P},
        {CallType::P2P, CallType::P2P},
        {CallType::CONFERENCE, CallType::CONFERENCE},
        {static_cast<CallType>(9), CallType::CONFERENCE},
        {static_cast<CallType>(3), CallType::GROUP},
    };
    int64_t chatId = 0;
    for (const auto& [type, folded] : folding) {
        // Each row takes a new chat id, as a second creation under the same id would be refused.
        Peer::create<TestCall>(*core, ++chatId, type);
        EXPECT_EQ(core->get_call_type(chatId), folded) << static_cast<int>(type);
    }
}

// Checks operations that need no particular class of call. Setting a playback sink makes playback
// active and leaves capture idling, so the two directions are tracked separately. No audio has
// been played at this point, which is why the playback time is still zero.
TEST_F(CoreTest, MediaOperationsReachAnyCall) {
    const auto call = Peer::create<TestCall>(*core, 1);
    core->set_stream_sources(
        1, Mode::PLAYBACK,
        media::MediaDescription(
            media::AudioDescription(media::MediaSource::SHELL, "cat >/dev/null", 48000, 2),
            std::nullopt, std::nullopt, std::nullopt));
    const auto listed = core->calls();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed.at(1).playback, Status::ACTIVE);
    EXPECT_EQ(listed.at(1).capture, Status::IDLING);
    EXPECT_FALSE(core->pause(1));  // nothing to pause
    EXPECT_EQ(core->time(1, Mode::PLAYBACK), 0u);
    EXPECT_EQ(core->get_state(1), call->get_state());
    EXPECT_EQ(core->get_connection_mode(1), wrtc::ConnectionMode::None);
    // The call's refusals pass through unchanged.
    EXPECT_EQ(refusal<InvalidParams>([&] {
                  // No external camera source was set, so the call itself refuses the frame. The
                  // core must hand on both the exception type and its text without wrapping them.
                  core->send_external_frame(1, Device::CAMERA, {1, 2}, {});
              }),
              "External source not initialized");
}

// The ids are created out of order and include zero, negative numbers and the smallest 64-bit
// value. Comparison has to be signed: read as unsigned, -3 would come after 100 and the smallest
// value after 42.
TEST_F(CoreTest, CallsAreListedByAscendingChatId) {
    EXPECT_TRUE(core->calls().empty());
    const std::vector<int64_t> ids = {5, -3, 100, 0, std::numeric_limits<int64_t>::min(), 42};
    for (int64_t id : ids) {
        Peer::create<TestCall>(*core, id);
    }
    std::vector<int64_t> listed;
    for (const auto& [id, info] : core->calls()) {
        listed.push_back(id);
        EXPECT_EQ(info.playback, Status::IDLING);
        EXPECT_EQ(info.capture, Status::IDLING);
    }
    EXPECT_EQ(listed,
              (std::vector<int64_t>{std::numeric_limits<int64_t>::min(), -3, 0, 5, 42, 100}));
}

// Stopping an absent chat id is not an error for the script: it throws nothing and leaves a log
// line. The call's own stop must not run a second time, so its counter stays at one.
TEST_F(CoreTest, StoppingTwiceOnlyLogsTheSecondTime) {
    const auto call = Peer::create<TestCall>(*core, 7);
    core->stop(7);
    EXPECT_EQ(call->stops.load(), 1);
    EXPECT_FALSE(in_table(7));
    EXPECT_EQ(logged("Call 7 removed"), 1);
    core->stop(7);
    EXPECT_EQ(call->stops.load(), 1);
    const auto warnings = lines_with(logs, "Call 7 not found, already removed");
    ASSERT_EQ(warnings.size(), 1u);
    // Two lines, since the message is logged before the table is searched and so appears for the
    // stop that finds nothing as well.
    EXPECT_EQ(logged("Removing call 7, Acquiring lock"), 2);
}

// Each row makes a call under a new chat id, from 11 to 16, observes a connection of the given
// kind and ends or connects it. The call leaves the table when its normal connection fails, closes
// or times out. A presentation that fails or times out is reported in the same way, but the call
// stays.
TEST_F(CoreTest, AnEndedMainConnectionIsReportedThenTheCallIsRemoved) {
    struct Row {
        const char* name;
        Kind kind;
        std::function<void()> end;
        State state;
        bool removed;
    };
    // These lambdas capture the fixture and read its connection when they run. They therefore act
    // on the connection made for the current row, not on the one that existed when the lambda was
    // written into the table.
    const auto failing = [this] { connection->report(Report::Failed); };
    const auto closing = [this] { connection->report(Report::Closed); };
    // No report is made in these rows, so the connection is still connecting when ten seconds pass
    // on the fake clock, and that produces the time-out.
    const auto timing_out = [this] { advance(10); };
    const auto connecting = [this] { connection->report(Report::Connected); };
    const std::vector<Row> rows = {
        {"main connection fails", Kind::NORMAL, failing, State::FAILED, true},
        {"main connection closes", Kind::NORMAL, closing, State::CLOSED, true},
        {"main connection times out", Kind::NORMAL, timing_out, State::TIMEOUT, true},
        {"main connection connects", Kind::NORMAL, connecting, State::CONNECTED, false},
        {"presentation fails", Kind::PRESENTATION, failing, State::FAILED, false},
        {"presentation times out", Kind::PRESENTATION, timing_out, State::TIMEOUT, false},
    };
    listen();
    int64_t chatId = 10;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++chatId;
        // A fresh connection per row keeps an earlier failed or closed state from leaking into the
        // next call. Settle uses the same member, so it waits on the signaling thread of the
        // current connection.
        connection = std::make_shared<ReportingConnection>();
        const auto call = Peer::create<TestCall>(*core, chatId);
        call->observe(connection, row.kind);
        settle();
        row.end();
        settle();
        const auto last = changes.events().back();
        EXPECT_EQ(last, (ChatEvent{chatId, {row.state, row.kind}}));
        EXPECT_EQ(in_table(chatId), !row.removed);
        EXPECT_EQ(call->stops.load(), row.removed ? 1 : 0);
    }
    // Each row contributes two events, connecting and then its outcome, twelve in all. Comparing
    // the full list also catches late events of calls left in the table: 14 and 15 are still there
    // when the last row moves the clock by ten seconds, and they must stay silent.
    std::vector<ChatEvent> expected;
    chatId = 10;
    for (const Row& row : rows) {
        ++chatId;
        expected.push_back({chatId, {State::CONNECTING, row.kind}});
        expected.push_back({chatId, {row.state, row.kind}});
    }
    EXPECT_EQ(changes.events(), expected);
    // Chat id 11 belonged to the first row, whose failure already removed it. A script that stops
    // the call on hearing of the failure just gets the log line.
    core->stop(11);
    EXPECT_EQ(logged("Call 11 not found, already removed"), 1);
}

// Removal must not depend on anyone listening. With no handler set there is nothing to deliver,
// but the failed call still has to be stopped and its chat id freed.
TEST_F(CoreTest, WithoutAHandlerAFailedCallIsStillRemoved) {
    const auto call = Peer::create<TestCall>(*core, 3);
    call->observe(connection);
    settle();
    connection->report(Report::Failed);
    settle();
    EXPECT_FALSE(in_table(3));
    EXPECT_EQ(call->stops.load(), 1);
}

// The handler records each event before it throws, so the list shows what was delivered. The first
// exception must not block the second event, and the second must not block the removal that
// follows it. Both are logged, which gives the count of two.
TEST_F(CoreTest, AThrowingHandlerNeitherStopsDeliveryNorTheRemoval) {
    core->on_connection_change([this](int64_t chatId, ConnectionInfo info) {
        changes.add({chatId, info});
        throw std::runtime_error("handler failed");
    });
    const auto call = Peer::create<TestCall>(*core, 3);
    call->observe(connection);
    settle();
    connection->report(Report::Failed);
    settle();
    EXPECT_EQ(changes.events(), (std::vector<ChatEvent>{{3, {State::CONNECTING, Kind::NORMAL}},
                                                        {3, {State::FAILED, Kind::NORMAL}}}));
    EXPECT_FALSE(in_table(3));
    EXPECT_EQ(logged("handler failed"), 2);
}

// The handler is looked up when an event is delivered, not fixed when the call is made. Setting
// one later, or clearing it, therefore takes effect for calls that already exist.
TEST_F(CoreTest, AHandlerSetAfterTheCallWasMadeHearsIt) {
    const auto call = Peer::create<TestCall>(*core, 4);
    listen();
    call->raise_connection_change({State::CONNECTED, Kind::PRESENTATION});
    settle();
    EXPECT_EQ(changes.events(),
              (std::vector<ChatEvent>{{4, {State::CONNECTED, Kind::PRESENTATION}}}));
    // An empty handler silences the event.
    core->on_connection_change(nullptr);
    call->raise_connection_change({State::CONNECTING, Kind::PRESENTATION});
    settle();
    EXPECT_EQ(changes.events().size(), 1u);
}

// Two calls raise three kinds of event in turn, and the order across calls and kinds must survive.
// With i % 2 choosing the call and i % 3 the kind, i = 4 gives "1 source 1" and i = 5 gives "2
// emojis 5". Separate queues per call or per kind would not guarantee this order.
TEST_F(CoreTest, EventsOfAllCallsArriveOnTheUpdateThreadInOrder) {
    const auto first = Peer::create<TestE2ECall>(*core, 1);
    const auto second = Peer::create<TestE2ECall>(*core, 2, CallType::CONFERENCE);
    Recorder<std::string> events;
    core->on_connection_change([&](int64_t chatId, ConnectionInfo info) {
        events.add(std::to_string(chatId) + " state " +
                   std::to_string(static_cast<int>(info.state)));
    });
    core->on_remote_source_change([&](int64_t chatId, RemoteSource source) {
        events.add(std::to_string(chatId) + " source " +
                   std::to_string(static_cast<int>(source.state)));
    });
    core->on_update_emojis([&](int64_t chatId, std::string emojis) {
        events.add(std::to_string(chatId) + " emojis " + emojis);
    });
    std::vector<std::string> expected;
    for (int i = 0; i < 30; ++i) {
        const auto& call = i % 2 ? second : first;
        const std::string chat = i % 2 ? "2" : "1";
        switch (i % 3) {
            case 0:
                call->raise_connection_change({State::CONNECTING, Kind::PRESENTATION});
                expected.push_back(chat + " state 1");
                break;
            case 1:
                call->raise_remote_source({0, Status::PAUSED, Device::CAMERA});
                expected.push_back(chat + " source 1");
                break;
            case 2:
                call->raise_emojis(std::to_string(i));
                expected.push_back(chat + " emojis " + std::to_string(i));
                break;
        }
    }
    settle();
    EXPECT_EQ(events.events(), expected);
    // Asks the thread itself for its id. The recorder keeps the thread of each entry, so every
    // handler call can be compared with it.
    const auto updateId = update().BlockingCall([] { return std::this_thread::get_id(); });
    for (const auto& entry : events.entries()) {
        EXPECT_EQ(entry.thread, updateId);
    }
    // Thirty events spread evenly over three kinds give ten of each, and each one logs its own
    // line.
    EXPECT_EQ(logged("onRemoteSourceChange: Starting worker"), 10);
    EXPECT_EQ(logged("onUpdateEmojis: Worker started"), 10);
}

// Frames must not queue behind state events, so the handler runs on the thread that brings the
// audio. While the gate occupies the update thread, a frame sent through that thread could not
// arrive, and the wait below would fail.
TEST_F(CoreTest, FramesGoStraightThroughWhileTheUpdateThreadIsBusy) {
    const auto call = Peer::create<TestCall>(*core, 9);
    core->set_stream_sources(
        9, Mode::PLAYBACK,
        media::MediaDescription(media::AudioDescription(media::MediaSource::EXTERNAL, "", 48000, 1),
                                std::nullopt, std::nullopt, std::nullopt));
    call->manager()->add_track(Mode::PLAYBACK, Device::MICROPHONE, connection.get());
    struct Frames {
        int64_t chatId;
        Mode mode;
        Device device;
        size_t count;
        size_t bytes;
    };
    Recorder<Frames> frames;
    // Keeps sizes and identifiers and no reference to the list, because the samples belong to the
    // sending thread and are gone once it ends.
    core->on_frames([&](int64_t chatId, Mode mode, Device device,
                        const std::vector<wrtc::models::Frame>& list) {
        frames.add({chatId, mode, device, list.size(), list.empty() ? 0 : list[0].data.size()});
    });

    Gate gate(update());
    std::thread::id raising;
    std::thread media([&] {
        raising = std::this_thread::get_id();
        // 480 mono samples at 48 kHz are 10 ms of audio; at two bytes each they make the 960 bytes
        // expected below. The frame holds a bare pointer to this vector, which must stay alive
        // until send_data returns.
        const std::vector<int16_t> samples(480, 3);
        auto frame = std::make_unique<wrtc::models::AudioFrame>(77);
        frame->data = samples.data();
        frame->size = samples.size() * 2;
        frame->sampleRate = 48000;
        frame->channels = 1;
        connection->audio_sink()->send_data(std::move(frame));
    });
    // Joining first makes the id written by the media thread visible here, so it can be read
    // without a lock.
    media.join();
    ASSERT_TRUE(frames.wait_for(1));
    const auto entry = frames.entries()[0];
    EXPECT_EQ(entry.thread, raising);
    EXPECT_EQ(entry.event.chatId, 9);
    EXPECT_EQ(entry.event.mode, Mode::PLAYBACK);
    EXPECT_EQ(entry.event.device, Device::MICROPHONE);
    EXPECT_EQ(entry.event.count, 1u);
    EXPECT_EQ(entry.event.bytes, 960u);
}

// The event is raised while the update thread is held, so it is still undelivered when its call is
// stopped and the chat id is given to a new call. Delivery must check that the very same call is
// still in the table. A check by chat id alone would report the failure for the new call and then
// remove it.
TEST_F(CoreTest, EventsOfAStoppedCallAreDropped) {
    listen();
    const auto ended = Peer::create<TestCall>(*core, 1);
    {
        Gate gate(update());
        ended->raise_connection_change({State::FAILED, Kind::NORMAL});
        core->stop(1);
        Peer::create<TestCall>(*core, 1);
    }
    settle();
    EXPECT_TRUE(changes.events().empty());
    EXPECT_TRUE(in_table(1));
}

// Here the handler itself replaces the call, after the delivery check has passed and before the
// removal runs. The removal must compare the call and not just the chat id, or it would stop the
// successor. It also shows that a handler may stop and create calls from inside a delivery.
TEST_F(CoreTest, AnEndedCallDoesNotRemoveTheCallThatTookItsPlace) {
    const auto ended = Peer::create<TestCall>(*core, 1);
    std::shared_ptr<TestCall> successor;
    // The script stops the call and makes a new one under the same chat id while the removal
    // of the first is still on its way.
    core->on_connection_change([&](int64_t chatId, ConnectionInfo info) {
        changes.add({chatId, info});
        core->stop(chatId);
        successor = Peer::create<TestCall>(*core, chatId);
    });
    ended->raise_connection_change({State::FAILED, Kind::NORMAL});
    settle();
    ASSERT_TRUE(successor);
    EXPECT_TRUE(in_table(1));
    EXPECT_EQ(successor->stops.load(), 0);
    EXPECT_EQ(ended->stops.load(), 1);
    // The stop inside the handler finds its call, so this single line comes from the late removal,
    // which no longer finds the call it was meant for.
    EXPECT_EQ(logged("Call 1 not found, already removed"), 1);
}

// Handlers are silenced before the calls are stopped, since stopping can raise events itself. The
// second call raises an emoji event from its stop, and closing the first call's connection may
// change its state; neither may reach a script while the core is going away.
TEST_F(CoreTest, DestructionStopsEveryCallAfterSilencingEveryEvent) {
    listen();
    Recorder<std::string> emojis;
    core->on_update_emojis([&](int64_t, std::string text) { emojis.add(std::move(text)); });
    const auto observed = Peer::create<TestCall>(*core, 1);
    observed->observe(connection);
    const auto e2e = Peer::create<TestE2ECall>(*core, 2, CallType::CONFERENCE);
    e2e->raiseOnStop = true;
    // Lets the connecting event through before the core is destroyed; it is the one event expected
    // in the recorder at the end.
    settle();
    core.reset();
    EXPECT_EQ(observed->stops.load(), 1);
    EXPECT_EQ(e2e->stops.load(), 1);
    EXPECT_EQ(connection->closes.load(), 1);
    // The emoji event raised while the call stopped reached no handler.
    EXPECT_TRUE(emojis.events().empty());
    EXPECT_EQ(changes.events(), (std::vector<ChatEvent>{{1, {State::CONNECTING, Kind::NORMAL}}}));
    EXPECT_EQ(logged("Sonorix destroyed"), 1);
}

// One run of the hooks reaches every living core, here the fixture's and a second one. It empties
// their tables without destroying them, so a new call can be created afterwards, even under a chat
// id that was just stopped.
TEST_F(CoreTest, TheShutdownHooksStopEveryCallAndTheObjectGoesOn) {
    const auto first = Peer::create<TestCall>(*core, 1);
    const auto second = Peer::create<TestCall>(*core, 2);
    Sonorix other;
    const auto third = Peer::create<TestCall>(other, 3);
    utils::ShutdownHook::run_all();
    EXPECT_EQ(first->stops.load(), 1);
    EXPECT_EQ(second->stops.load(), 1);
    EXPECT_EQ(third->stops.load(), 1);
    EXPECT_TRUE(core->calls().empty());
    EXPECT_TRUE(other.calls().empty());
    Peer::create<TestCall>(*core, 1);
    EXPECT_TRUE(in_table(1));
}

// The new call first takes over the stream manager, then is started, and gets its listeners last.
// The manager must be the same object before and after, so the media streams carry on, while the
// old call is stopped once and the chat id changes its kind. The value returned by the start step
// is handed back to the caller.
TEST_F(CoreTest, APrivateCallIsReplacedUnderTheLock) {
    listen();
    const auto previous = Peer::create<TestPrivateCall>(*core, 1);
    const auto manager = previous->manager();
    std::shared_ptr<TestConferenceCall> made;
    // The class given here is the one to be replaced; the class of the new call follows from the
    // type of the pointer that receives it.
    const int result = Peer::replace<TestPrivateCall>(
        *core, 1, made,
        [&](TestConferenceCall& call, TestPrivateCall& from) {
            EXPECT_EQ(&from, previous.get());
            call.take_stream_manager(from.release_stream_manager());
        },
        [](TestConferenceCall& call) {
            // Listeners come after the initialisation: this is not delivered.
            call.raise_connection_change({State::CONNECTING, Kind::NORMAL});
            return 42;
        });
    EXPECT_EQ(result, 42);
    EXPECT_EQ(previous->stops.load(), 1);
    EXPECT_EQ(made->manager(), manager);
    EXPECT_EQ(core->get_call_type(1), CallType::CONFERENCE);
    EXPECT_EQ(logged("Migrating P2P call to conference call for 1"), 1);
    made->raise_connection_change({State::CONNECTED, Kind::NORMAL});
    settle();
    EXPECT_EQ(changes.events(), (std::vector<ChatEvent>{{1, {State::CONNECTED, Kind::NORMAL}}}));
}

// By the time the start step throws, the old call has been given up, so there is nothing to go
// back to. Both calls are stopped and the chat id is free. This differs from a failed first
// creation, where the call stays in the table.
TEST_F(CoreTest, AReplacementThatFailsToStartLeavesNoCallBehind) {
    const auto previous = Peer::create<TestPrivateCall>(*core, 1);
    std::shared_ptr<TestConferenceCall> made;
    EXPECT_EQ(refusal<InvalidParams>([&] {
                  Peer::replace<TestPrivateCall>(
                      *core, 1, made, [](TestConferenceCall&, TestPrivateCall&) {},
                      [](TestConferenceCall&) -> int { throw InvalidParams("Empty data"); });
              }),
              "Empty data");
    EXPECT_FALSE(in_table(1));
    EXPECT_EQ(made->stops.load(), 1);
    EXPECT_EQ(previous->stops.load(), 1);
}

// A wrong class is refused before the migration step runs, so the existing call keeps its stream
// manager and goes on. Chat id 1 holds a subclass of the private call and chat id 2 a group call;
// both get the same message.
TEST_F(CoreTest, OnlyExactlyAPrivateCallIsReplaced) {
    const auto derived = Peer::create<DerivedPrivateCall>(*core, 1);
    const auto group = Peer::create<TestCall>(*core, 2);
    for (int64_t chatId : {1, 2}) {
        std::shared_ptr<TestConferenceCall> made;
        bool migrated = false;
        EXPECT_EQ(refusal<ConnectionError>([&] {
                      Peer::replace<TestPrivateCall>(
                          *core, chatId, made,
                          [&](TestConferenceCall&, TestPrivateCall&) { migrated = true; },
                          [](TestConferenceCall&) { return 0; });
                  }),
                  "Invalid call type");
        EXPECT_FALSE(migrated);
    }
    EXPECT_EQ(derived->stops.load(), 0);
    EXPECT_EQ(group->stops.load(), 0);
    EXPECT_EQ(core->get_call_type(1), CallType::P2P);
    EXPECT_EQ(core->get_call_type(2), CallType::GROUP);

    // An absent chat id gets the lookup's own exception instead of the one for a wrong kind, and
    // no new call is made, as the null pointer shows.
    std::shared_ptr<TestConferenceCall> made;
    EXPECT_EQ(refusal<ConnectionNotFound>([&] {
                  Peer::replace<TestPrivateCall>(
                      *core, 3, made, [](TestConferenceCall&, TestPrivateCall&) {},
                      [](TestConferenceCall&) { return 0; });
              }),
              "Connection with chat id \"3\" not found");
    EXPECT_EQ(made, nullptr);
}

// The advertised versions are checked twice: against fixed text, so that a change is noticed, and
// against the signaling code, so that the core offers what that code supports. CPU usage depends
// on the machine; the test accepts -1 or a percentage from 0 to 100.
TEST(CoreStatic, PingProtocolAndCpuUsage) {
    EXPECT_EQ(Sonorix::ping(), "pong");
    const p2p::Protocol protocol = Sonorix::get_protocol();
    EXPECT_EQ(protocol.min_layer, 92);
    EXPECT_EQ(protocol.max_layer, 92);
    EXPECT_TRUE(protocol.udp_p2p);
    EXPECT_TRUE(protocol.udp_reflector);
    EXPECT_EQ(protocol.library_versions,
              (std::vector<std::string>{"8.0.0", "9.0.0", "12.0.0", "13.0.0"}));
    EXPECT_EQ(protocol.library_versions, signaling::Signaling::supported_versions());

    Sonorix core;
    const double usage = core.cpu_usage();
    EXPECT_TRUE(usage == -1.0 || (usage >= 0.0 && usage <= 100.0)) << usage;
}

// The switch belongs to the whole process, so the order matters. With an instance registered,
// turning the loop off is refused, while repeating the current setting is allowed. The instance is
// removed again so that the last call succeeds and no count is left for later tests.
TEST(CoreStatic, TheEventLoopSwitchHoldsWhileScreensAreCaptured) {
    Sonorix::enable_glib_loop(true);
    utils::GLibLoopManager::add_instance();
    EXPECT_EQ(refusal<MediaDeviceError>([] { Sonorix::enable_glib_loop(false); }),
              "Unable to re-enable event loop while instances are active");
    EXPECT_NO_THROW(Sonorix::enable_glib_loop(true));
    utils::GLibLoopManager::remove_instance();
    EXPECT_NO_THROW(Sonorix::enable_glib_loop(false));
}

// Points the process at devices the test chose: ALSA reads only a configuration written here
// (one null device that records and plays), no X display, and the synthetic camera switched on.
class ChosenDevices {
public:
    // The files come first and the environment last: if the folder cannot be made, the constructor
    // throws before any variable has changed, and the destructor, which would not run then, has
    // nothing to restore.
    ChosenDevices() {
        // A writable array, because mkdtemp replaces the trailing X characters in place.
        char dirTemplate[] = "/tmp/sonorix-devices-XXXXXX";
        const char* made = mkdtemp(dirTemplate);
        if (made == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        dir_ = made;
        configPath_ = dir_ + "/asound.conf";
        // The stream is a temporary and closes at the end of this statement, so the configuration
        // is completely written before ALSA can be pointed at it.
        std::ofstream(configPath_)
            << "pcm.null { type null hint { show on description \"Null device\" } }\n";
        remember("ALSA_CONFIG_PATH", configPath_.c_str());
        remember("DISPLAY", nullptr);
        remember("SONORIX_SYNTHETIC_CAMERA", "1");
    }
    // Puts back each variable as it was, including the case where it did not exist, so later tests
    // in the process see their usual environment. The file is deleted before the folder, because
    // rmdir fails on a folder that is not empty.
    ~ChosenDevices() {
        for (const auto& [name, value] : saved_) {
            if (value) {
                setenv(name.c_str(), value->c_str(), 1);
            } else {
                unsetenv(name.c_str());
            }
        }
        std::remove(configPath_.c_str());
        rmdir(dir_.c_str());
    }
    // A copy would restore the variables and delete the folder a second time.
    ChosenDevices(const ChosenDevices&) = delete;
    ChosenDevices& operator=(const ChosenDevices&) = delete;

private:
    // Saves the old value and then sets the new one; a null value removes the variable. The old
    // text is copied into a string, since the pointer from getenv may become invalid when the
    // environment changes.
    void remember(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }

    std::string dir_;
    std::string configPath_;
    // An empty optional means the variable was not set, which is different from one set to an
    // empty string.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The devices must be chosen before the listing is asked for, and must stay chosen while it runs.
// The one null device both records and plays, so it appears under both kinds with the same uid and
// a different is_microphone value. Without a display there are no screens to list.
TEST(CoreStatic, MediaDevicesAreTheSystemsSortedByKind) {
    ChosenDevices chosen;
    const auto served = Sonorix::get_media_devices();

    ASSERT_EQ(served.microphone.size(), 1u);
    EXPECT_EQ(served.microphone[0].name, "Null device");
    EXPECT_EQ(served.microphone[0].metadata, R"({"is_microphone":true,"uid":"null"})");
    ASSERT_EQ(served.speaker.size(), 1u);
    EXPECT_EQ(served.speaker[0].name, "Null device");
    EXPECT_EQ(served.speaker[0].metadata, R"({"is_microphone":false,"uid":"null"})");
    // Real cameras this machine may have come first; the synthetic one ends the list.
    ASSERT_FALSE(served.camera.empty());
    EXPECT_EQ(served.camera.back().name, "Synthetic camera");
    EXPECT_EQ(served.camera.back().metadata, R"({"id":"synthetic"})");
    EXPECT_TRUE(served.screen.empty());
}

// The metadata decides the kind, not the name, and devices of one kind keep the order they came
// in. The text itself is passed on untouched: the speaker's "id" still stands before
// "is_microphone" after the sorting.
TEST(CoreStatic, AudioDevicesAreSortedByTheirMetadata) {
    const auto sorted = SonorixTestPeer::sort({{"Mic A", R"({"is_microphone":true,"id":"a"})"},
                                               {"Speaker", R"({"id":"s","is_microphone":false})"},
                                               {"Mic B", R"({"is_microphone":true})"}});
    ASSERT_EQ(sorted.microphone.size(), 2u);
    EXPECT_EQ(sorted.microphone[0].name, "Mic A");
    EXPECT_EQ(sorted.microphone[1].name, "Mic B");
    ASSERT_EQ(sorted.speaker.size(), 1u);
    EXPECT_EQ(sorted.speaker[0].metadata, R"({"id":"s","is_microphone":false})");

    // A missing key, a number in place of a boolean and an array in place of an object must each
    // raise a JSON error. None of them may be quietly sorted as a speaker.
    for (const char* metadata : {"{}", R"({"is_microphone":1})", "[true]"}) {
        EXPECT_THROW(SonorixTestPeer::sort({{"Odd", metadata}}), wrtc::utils::json::exception)
            << metadata;
    }
    EXPECT_ANY_THROW(SonorixTestPeer::sort({{"Broken", "{"}}));
}

}  // namespace
}  // namespace sonorix::testing
