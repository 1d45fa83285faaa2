// The call base over a connection that reports like a real one and a real stream manager: the
// connection-state machine as a table of report sequences and events, with the time-out on the
// fake clock; stopping; the media controls it passes on; the connection guard.
#include "instances/call_interface.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>
#include <wrtc/utils/safe_thread.hpp>

#include "call_test_support.hpp"
#include "exceptions/exceptions.hpp"
#include "kit/base/fake_clock.h"
#include "kit/base/testing/log_capture.h"

namespace sonorix::testing {
namespace {

using State = ConnectionInfo::State;
using Kind = ConnectionInfo::Kind;
using Report = wrtc::ConnectionState;
using Mode = media::StreamManager::Mode;
using Device = media::StreamManager::Device;
using Status = media::StreamManager::Status;
using media::testing::lines_with;

// The thread comes back already running, and the caller owns it through the pointer.
std::unique_ptr<wrtc::utils::SafeThread> started_thread() {
    auto thread = wrtc::utils::SafeThread::Create();
    thread->Start();
    return thread;
}

// One call observing one connection, with everything it reports recorded.
struct Scenario {
    // The clock and the update thread are only borrowed and must outlive the scenario. The
    // listener is set here, before a test can observe, because CONNECTING is raised inside the
    // observe call itself and would be missed by a later listener.
    explicit Scenario(webrtc::FakeClock& clock, wrtc::utils::SafeThread& update)
        : clock(clock), update(update), call(std::make_shared<TestCall>(update)) {
        call->on_connection_change(events.listener());
    }
    // The listener holds a bare pointer to `events`, which is the last member and so the first
    // destroyed. Stopping the call and then draining both threads lets queued tasks finish while
    // the recorder still exists.
    ~Scenario() {
        call->stop();
        settle();
    }

    // Lets every report and every task they cause run: reports go from the signaling thread to
    // the update thread.
    void settle() const {
        // A blocking call returns once the tasks queued before it have run, so one round carries a
        // report across both threads in order. The further rounds pick up what those tasks post in
        // turn.
        for (int round = 0; round < 3; ++round) {
            connection->signaling_thread().BlockingCall([] {});
            update.BlockingCall([] {});
        }
    }
    // Work that falls due as the clock moves is carried out on other threads, so the threads are
    // drained before the caller checks anything.
    void advance(int seconds) {
        clock.AdvanceTime(webrtc::TimeDelta::Seconds(seconds));
        settle();
    }
    // Counts the captured lines that contain the text, from this scenario's own capture.
    int logged(const std::string& text) const {
        return static_cast<int>(lines_with(logs, text).size());
    }

    // Declared first so that it is there before the call and the connection are made and outlasts
    // them.
    webrtc::LogCapture logs;
    webrtc::FakeClock& clock;
    wrtc::utils::SafeThread& update;
    std::shared_ptr<TestCall> call;
    std::shared_ptr<ReportingConnection> connection = std::make_shared<ReportingConnection>();
    Recorder<ConnectionInfo> events;
};

class CallInterfaceTest : public ::testing::Test {
protected:
    // The kit clock before any thread that posts delayed tasks.
    webrtc::ScopedFakeClock clock;
    // Declared after the clock, so it is also destroyed before it.
    std::unique_ptr<wrtc::utils::SafeThread> update = started_thread();
};

// One action of a row. `report` matters only to REPORT and `seconds` only to ADVANCE; the defaults
// let the other steps be built from the kind alone.
struct Step {
    enum What { OBSERVE, REPORT, ADVANCE, SWITCH_TO_RTC, STOP, HAND_OVER_MANAGER } what;
    Report report = Report::Unknown;
    int seconds = 0;
};

Step observe() {
    return {Step::OBSERVE};
}
Step report(Report state) {
    return {Step::REPORT, state};
}
// The fields are filled by position, so the unused report has to be given to reach the seconds.
Step advance(int seconds) {
    return {Step::ADVANCE, Report::Unknown, seconds};
}
// The connection leaves stream mode for RTC: it forgets it was connected and reports that it is
// connecting.
Step switch_to_rtc() {
    return {Step::SWITCH_TO_RTC};
}
Step stop() {
    return {Step::STOP};
}
// Takes the stream manager away from the call while the observation goes on.
Step hand_over_manager() {
    return {Step::HAND_OVER_MANAGER};
}

// A sequence of steps and all it may cause: the exact events in order, and how many "Stream
// started" and "Reconnecting..." lines are logged. A start or a reconnection is no event of its
// own, so the log is where it shows.
struct Row {
    const char* name;
    Kind kind;
    std::vector<Step> steps;
    std::vector<State> events;  // all of the row's kind
    int streamStarts;
    int reconnects = 0;  // "Reconnecting..." lines
};

// The time-out falls ten seconds after an observation begins. In the replaced-observation row, the
// first begins at 0 s and the second at 5 s. The clock passes 10 s with no event although RTC is
// not connected yet, the connect comes at 13 s, and the second time-out at 15 s finds it
// connected. In the row after it no connect comes, so the second observation reports TIMEOUT at 15
// s.
TEST_F(CallInterfaceTest, ReportSequencesBecomeEvents) {
    const std::vector<Row> rows = {
        {"connects within the time-out",
         Kind::NORMAL,
         {observe(), report(Report::Connecting), advance(3), report(Report::Connected), advance(7)},
         {State::CONNECTING, State::CONNECTED},
         1},
        {"nine seconds are not yet a time-out",
         Kind::NORMAL,
         {observe(), report(Report::Connecting), advance(9)},
         {State::CONNECTING},
         0},
        {"never connects",
         Kind::NORMAL,
         {observe(), advance(10)},
         {State::CONNECTING, State::TIMEOUT},
         0},
        {"a presentation connection times out as such",
         Kind::PRESENTATION,
         {observe(), advance(10)},
         {State::CONNECTING, State::TIMEOUT},
         0},
        {"connects after the time-out",
         Kind::PRESENTATION,
         {observe(), advance(10), report(Report::Connected)},
         {State::CONNECTING, State::TIMEOUT, State::CONNECTED},
         1},
        {"fails, and nothing follows",
         Kind::NORMAL,
         {observe(), advance(3), report(Report::Failed), advance(7), report(Report::Connected)},
         {State::CONNECTING, State::FAILED},
         0},
        {"disconnected counts as closed",
         Kind::NORMAL,
         {observe(), report(Report::Connected), report(Report::Disconnected),
          report(Report::Connected)},
         {State::CONNECTING, State::CONNECTED, State::CLOSED},
         1},
        {"closed",
         Kind::PRESENTATION,
         {observe(), report(Report::Closed)},
         {State::CONNECTING, State::CLOSED},
         0},
        {"a reconnection raises nothing",
         Kind::NORMAL,
         {observe(), report(Report::Connected), report(Report::Connecting),
          report(Report::Connected), advance(10)},
         {State::CONNECTING, State::CONNECTED},
         1,
         1},
        {"stopped: neither reports nor the time-out reach the listener",
         Kind::NORMAL,
         {observe(), stop(), report(Report::Connected), advance(10)},
         {State::CONNECTING},
         0},
        {"without a stream manager a connect is not announced",
         Kind::NORMAL,
         {observe(), hand_over_manager(), report(Report::Connected), advance(10)},
         {State::CONNECTING},
         0},
        // The connection may connect before the call listens (a fast server answers while the
        // call still sets up its channels); the connect is announced all the same.
        {"connected before the observation began",
         Kind::NORMAL,
         {report(Report::Connected), observe(), advance(10)},
         {State::CONNECTING, State::CONNECTED},
         1},
        {"connected and lost before the observation began",
         Kind::NORMAL,
         {report(Report::Connected), report(Report::Connecting), observe(), advance(10),
          report(Report::Connected), report(Report::Connecting), report(Report::Connected)},
         {State::CONNECTING, State::CONNECTED},
         1,
         2},
        {"failed before the observation began",
         Kind::NORMAL,
         {report(Report::Failed), observe(), advance(10)},
         {State::CONNECTING, State::FAILED},
         0},
        // Leaving stream mode for RTC starts a second observation of the same connection; the
        // first one's time-out must not take the RTC connect for a failure.
        {"the time-out of a replaced observation stays silent",
         Kind::NORMAL,
         {observe(), report(Report::Connected), advance(5), switch_to_rtc(), observe(), advance(5),
          advance(3), report(Report::Connected), advance(10)},
         {State::CONNECTING, State::CONNECTED, State::CONNECTING, State::CONNECTED},
         2},
        {"the replacing observation has its own time-out",
         Kind::NORMAL,
         {observe(), report(Report::Connected), advance(5), switch_to_rtc(), observe(), advance(5),
          advance(5)},
         {State::CONNECTING, State::CONNECTED, State::CONNECTING, State::TIMEOUT},
         1},
        {"an RTC connect heard by the stream-mode observation",
         Kind::NORMAL,
         {observe(), report(Report::Connected), switch_to_rtc(), report(Report::Connected),
          observe(), advance(10)},
         {State::CONNECTING, State::CONNECTED, State::CONNECTED, State::CONNECTING},
         2},
    };

    // The fake clock is shared by the rows and never set back, so the seconds in a row count from
    // wherever the previous row left it.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row gets a new call, connection, log capture and recorder. Its destructor stops the
        // call at the end of the iteration, so a row starts without events from the one before.
        Scenario scenario(clock, *update);
        for (const Step& step : row.steps) {
            switch (step.what) {
                case Step::OBSERVE:
                    scenario.call->observe(scenario.connection, row.kind);
                    break;
                case Step::REPORT:
                    scenario.connection->report(step.report);
                    break;
                case Step::ADVANCE:
                    // The clock is moved directly because every step is followed by the settle
                    // below.
                    scenario.clock.AdvanceTime(webrtc::TimeDelta::Seconds(step.seconds));
                    break;
                case Step::SWITCH_TO_RTC:
                    // The flag is cleared before the report is posted, since the report's task
                    // reads it when it runs. In the other order Connecting could still carry
                    // "already connected" and be logged as a reconnection, while these rows expect
                    // none.
                    scenario.connection->forget_connected();
                    scenario.connection->report(Report::Connecting);
                    break;
                case Step::STOP:
                    scenario.call->stop();
                    break;
                case Step::HAND_OVER_MANAGER:
                    // A non-null result proves that the call still had a manager to give, so the
                    // row really tests its absence afterwards.
                    EXPECT_NE(scenario.call->release_stream_manager(), nullptr);
                    break;
            }
            // Each step has to take full effect before the next. Otherwise the clock could reach
            // the time-out while a Connected report is still waiting in a queue, and the row's
            // outcome would depend on thread timing.
            scenario.settle();
        }
        std::vector<ConnectionInfo> expected;
        // Rows list states only. Adding the kind here makes the presentation rows check that each
        // event, time-out and close included, carries the kind given to observe.
        for (State state : row.events) {
            expected.emplace_back(state, row.kind);
        }
        // The whole list is compared, so an extra, missing or reordered event fails the row. Being
        // an expectation and not an assertion, it lets the remaining rows run.
        EXPECT_EQ(scenario.events.events(), expected);
        EXPECT_EQ(scenario.logged("Stream started"), row.streamStarts);
        EXPECT_EQ(scenario.logged("Reconnecting..."), row.reconnects);
    }
}

// A listener therefore has to cope with being called on two threads, the first time from within
// the call that starts the observation.
TEST_F(CallInterfaceTest, ConnectingIsRaisedOnTheObservingThreadTheRestOnTheUpdateThread) {
    Scenario scenario(clock, *update);
    scenario.call->observe(scenario.connection);
    scenario.connection->report(Report::Connected);
    scenario.settle();
    // The thread is asked for its own id, to compare with the id the recorder stored when the
    // event arrived.
    const auto updateId = update->BlockingCall([] { return std::this_thread::get_id(); });
    const auto entries = scenario.events.entries();
    // An assertion, because the lines below index both entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].thread, std::this_thread::get_id());
    EXPECT_EQ(entries[1].thread, updateId);
}

// A failure after a successful connect is still logged as one. The time-out needs a second
// scenario, since a call that has connected no longer times out.
TEST_F(CallInterfaceTest, LogLinesOfTheStates) {
    Scenario scenario(clock, *update);
    scenario.call->observe(scenario.connection);
    scenario.connection->report(Report::Connected);
    scenario.settle();
    scenario.connection->report(Report::Failed);
    scenario.settle();
    EXPECT_EQ(scenario.logged("Connecting..."), 1);
    EXPECT_EQ(scenario.logged("Connection established"), 1);
    EXPECT_EQ(scenario.logged("Connection failed"), 1);

    // The first scenario's counts are already checked by now, so nothing logged from here on can
    // disturb them.
    Scenario silent(clock, *update);
    silent.call->observe(silent.connection);
    silent.advance(10);
    EXPECT_EQ(silent.logged("Connection timeout"), 1);
}

// Stopping has to silence a report that has already left the connection and waits on the update
// thread, not just those made later.
TEST_F(CallInterfaceTest, ReportsQueuedBeforeStopAreDropped) {
    Scenario scenario(clock, *update);
    scenario.call->observe(scenario.connection);
    scenario.settle();
    {
        // Returns once the update thread is held, so whatever is posted to it from here on stays
        // queued until the block ends.
        Gate gate(*update);
        scenario.connection->report(Report::Connected);
        // Makes sure the report has run on the signaling thread and its follow-up is queued behind
        // the gate before the call stops. Without it, stop could come first and the test would no
        // longer cover a queued report.
        scenario.connection->signaling_thread().BlockingCall([] {});
        scenario.call->stop();
    }
    // Must stay outside the block: settling waits for the update thread, which the gate holds
    // until its destructor releases it.
    scenario.settle();
    EXPECT_EQ(scenario.events.events(),
              (std::vector<ConnectionInfo>{{State::CONNECTING, Kind::NORMAL}}));
    EXPECT_EQ(scenario.logged("Stream started"), 0);
}

// The connection is attached but not observed. TestCall closes observed connections itself, so
// observing this one too would add a close that does not come from the call base and spoil the
// count.
TEST_F(CallInterfaceTest, StopClosesTheManagerAndTheConnectionOnce) {
    auto call = std::make_shared<TestCall>(*update);
    const auto connection = std::make_shared<ReportingConnection>();
    call->attach(connection);
    // Kept from before the stop, because the call gives out null afterwards and the manager's
    // state could not be checked.
    const auto manager = call->manager();
    call->set_stream_sources(
        Mode::CAPTURE,
        media::MediaDescription(media::AudioDescription(media::MediaSource::EXTERNAL, "", 48000, 2),
                                std::nullopt, std::nullopt, std::nullopt));
    // Without an open microphone here, its absence after the stop would prove nothing.
    ASSERT_TRUE(manager->has_device(Mode::CAPTURE, Device::MICROPHONE));

    call->stop();
    call->stop();
    EXPECT_TRUE(call->is_stopped());
    // One close for two stops: the second stop finds nothing left to close.
    EXPECT_EQ(connection->closes.load(), 1);
    EXPECT_FALSE(manager->has_device(Mode::CAPTURE, Device::MICROPHONE));  // closed
    EXPECT_EQ(call->manager(), nullptr);
    EXPECT_EQ(call->get_connection_mode(), wrtc::ConnectionMode::None);

    // Without a stream manager the queries answer neutrally and the changes are refused.
    EXPECT_FALSE(call->pause());
    EXPECT_FALSE(call->unmute());
    EXPECT_EQ(call->time(Mode::CAPTURE), 0u);
    EXPECT_EQ(call->status(Mode::PLAYBACK), Status::IDLING);
    EXPECT_EQ(call->get_state(), media::MediaState{});
    // Both operations need the stream manager. The frame has the size a running call accepts, so
    // the refusal is not about its length.
    for (const auto& refused : std::vector<std::function<void()>>{
             [&] { call->set_stream_sources(Mode::PLAYBACK, {}); },
             [&] { call->send_external_frame(Device::MICROPHONE, bytes::binary(1920), {}); }}) {
        // Caught by hand because the message is checked as well as the class. An exception of
        // another class leaves the test body and fails the test.
        try {
            refused();
            ADD_FAILURE() << "accepted by a stopped call";
        } catch (const ConnectionError& e) {
            EXPECT_STREQ(e.what(), "Call already stopped");
        }
    }
}

// Follows each operation to where it ends up: playback descriptions at the connection, frames and
// state queries at the manager.
TEST_F(CallInterfaceTest, MediaOperationsReachTheStreamManager) {
    auto call = std::make_shared<TestCall>(*update);
    const auto connection = std::make_shared<ReportingConnection>();
    const media::AudioDescription external(media::MediaSource::EXTERNAL, "", 48000, 2);

    // A playback description tells the main connection what to receive, once there is one.
    call->set_stream_sources(Mode::PLAYBACK, media::MediaDescription(external, std::nullopt,
                                                                     std::nullopt, std::nullopt));
    // Nothing is attached yet, so the description cannot have reached this connection.
    EXPECT_TRUE(connection->wanted().empty());
    call->attach(connection);
    // Set after attaching and still reported below, so the mode is read from the connection when
    // asked for and not remembered from the attach.
    connection->mode = wrtc::ConnectionMode::Rtc;
    EXPECT_EQ(call->get_connection_mode(), wrtc::ConnectionMode::Rtc);
    call->set_stream_sources(
        Mode::CAPTURE, media::MediaDescription(external, std::nullopt, std::nullopt, std::nullopt));
    // Still empty for two reasons: a capture description says nothing about receiving, and the
    // playback description given before the attach is not sent on afterwards.
    EXPECT_TRUE(connection->wanted().empty());
    call->set_stream_sources(Mode::PLAYBACK, media::MediaDescription(external, std::nullopt,
                                                                     std::nullopt, std::nullopt));
    // `at` throws for a missing key, so both kinds must have been named: audio as wanted, and the
    // camera, which the description leaves out, explicitly as not wanted.
    EXPECT_EQ(connection->wanted().at("audio"), true);
    EXPECT_EQ(connection->wanted().at("camera"), false);

    // Frames go to the external source; one of the wrong size is refused by the manager.
    EXPECT_NO_THROW(call->send_external_frame(Device::MICROPHONE, bytes::binary(1920), {}));
    // One byte short of the accepted frame.
    EXPECT_THROW(call->send_external_frame(Device::MICROPHONE, bytes::binary(1919), {}),
                 InvalidParams);
    EXPECT_EQ(call->status(Mode::PLAYBACK), call->manager()->status(Mode::PLAYBACK));
    EXPECT_EQ(call->get_state(), call->manager()->get_state());
    call->stop();
}

// Ownership moves with the first release: the same manager comes out once, then null.
TEST_F(CallInterfaceTest, AHandedOverStreamManagerLeavesTheCall) {
    auto call = std::make_shared<TestCall>(*update);
    const auto manager = call->manager();
    EXPECT_EQ(call->release_stream_manager(), manager);
    EXPECT_EQ(call->release_stream_manager(), nullptr);
    call->stop();
    // The manager was not the call's any more, so stopping it left the manager open.
    manager->set_stream_sources(
        Mode::CAPTURE,
        media::MediaDescription(media::AudioDescription(media::MediaSource::EXTERNAL, "", 48000, 2),
                                std::nullopt, std::nullopt, std::nullopt));
    // A device can still be opened after the call has stopped, which a closed manager would not
    // show.
    EXPECT_TRUE(manager->has_device(Mode::CAPTURE, Device::MICROPHONE));
    // The call no longer closes this manager, so whoever took it has to.
    manager->close();
}

// The call lives on the stack, so it has no shared owner from which the observation could take a
// reference. The connection is shared, which leaves the call as the only cause of the exception.
TEST_F(CallInterfaceTest, ObservingNeedsASharedCall) {
    TestCall call(*update);
    const auto connection = std::make_shared<ReportingConnection>();
    EXPECT_THROW(call.observe(connection), std::bad_weak_ptr);
}

// `OtherConnection` derives from `ReportingConnection`, so an ordinary dynamic cast to the base
// would accept it. The guard compares the exact class and refuses in both directions, derived as
// base and base as derived.
TEST(CallInterface, TheGuardWantsTheExactConnectionClass) {
    const std::shared_ptr<wrtc::interfaces::NetworkInterface> none;
    const std::shared_ptr<wrtc::interfaces::NetworkInterface> reporting =
        std::make_shared<ReportingConnection>();
    const std::shared_ptr<wrtc::interfaces::NetworkInterface> other =
        std::make_shared<OtherConnection>();
    // Turns the outcome into text, so that a refusal's message and an acceptance are compared in
    // the same way.
    const auto message = [](const auto& guard) {
        try {
            guard();
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("accepted");
    };
    EXPECT_EQ(message([&] { instances::CallInterface::safe<ReportingConnection>(none); }),
              "Null pointer exception");
    EXPECT_EQ(message([&] { instances::CallInterface::safe<ReportingConnection>(other); }),
              "Invalid NetworkInterface type");
    EXPECT_EQ(message([&] { instances::CallInterface::safe<OtherConnection>(reporting); }),
              "Invalid NetworkInterface type");
    // With the exact class, the guard returns a pointer to the same object, not to a copy.
    EXPECT_EQ(instances::CallInterface::safe<ReportingConnection>(reporting), reporting.get());
    EXPECT_EQ(instances::CallInterface::safe<OtherConnection>(other), other.get());
}

TEST(CallInterface, VideoStatesAsStreamStatuses) {
    using VideoState = signaling::messages::MediaStateMessage::VideoState;
    EXPECT_EQ(instances::CallInterface::parse_video_state(VideoState::Active), Status::ACTIVE);
    EXPECT_EQ(instances::CallInterface::parse_video_state(VideoState::Suspended), Status::PAUSED);
    EXPECT_EQ(instances::CallInterface::parse_video_state(VideoState::Inactive), Status::IDLING);
    // A value that matches none of the three states above falls back to IDLING and does not throw.
    EXPECT_EQ(instances::CallInterface::parse_video_state(static_cast<VideoState>(7)),
              Status::IDLING);
}

}  // namespace
}  // namespace sonorix::testing
