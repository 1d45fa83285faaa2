// The group call's rules that need no server: which answers may follow which, the refusals and
// their messages, the broadcast stream's connect after its delay (on the fake clock), the
// screen-sharing rules, and the receiver video constraints' text.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <wrtc/interfaces/group_connection.hpp>
#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>
#include <wrtc/interfaces/response_payload.hpp>
#include <wrtc/utils/exceptions.hpp>
#include <wrtc/utils/safe_thread.hpp>

#include "exceptions/exceptions.hpp"
#include "instances/group_call.hpp"
#include "kit/base/fake_clock.h"
#include "part_fixtures.hpp"

namespace sonorix::testing {
namespace {

using instances::CallInterface;
using instances::GroupCall;
using wrtc::ConnectionMode;
using Mode = media::StreamManager::Mode;
using State = ConnectionInfo::State;
using Kind = ConnectionInfo::Kind;

// Well formed and never answered: nothing listens at its candidate.
const std::string kRtc =
    R"({"transport":{"ufrag":"uf","pwd":"pwpwpwpwpwpwpwpwpwpwpwpw",)"
    R"("fingerprints":[{"hash":"sha-256","fingerprint":")"
    R"(0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:0A:1B:2C:3D:4E:5F:60:71:)"
    R"(82:93:A4:B5:C6:D7:E8:F9"}],"candidates":[]},)"
    R"("audio":{"payload-types":[{"id":111,"name":"opus","clockrate":48000,)"
    R"("channels":2}],"rtp-hdrexts":[]},)"
    R"("video":{"payload-types":[{"id":100,"name":"VP8","clockrate":90000}],)"
    R"("rtp-hdrexts":[]}})";
const std::string kStream = R"({"stream":true})";
const std::string kRtmp = R"({"rtmp":true})";

// What a refused operation threw: its message, or "" when it went through.
std::string outcome(const std::function<void()>& operation) {
    try {
        operation();
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

class GroupCallModesTest : public ::testing::Test {
protected:
    void SetUp() override {
        update->Start();
        call = std::make_shared<GroupCall>(*update);
        call->on_connection_change([this](ConnectionInfo info) {
            std::lock_guard lock(mutex);
            events.push_back(info);
            changed.notify_all();
        });
    }
    void TearDown() override {
        call->stop();
        update->Stop();
    }
    bool has_event(State state) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] {
            return std::find(events.begin(), events.end(), ConnectionInfo(state, Kind::NORMAL)) !=
                   events.end();
        });
    }

    webrtc::ScopedFakeClock clock;
    std::unique_ptr<wrtc::utils::SafeThread> update = wrtc::utils::SafeThread::Create();
    std::shared_ptr<GroupCall> call;
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ConnectionInfo> events;
};

TEST_F(GroupCallModesTest, AnswersFollowEachOtherAsTheModeTableAllows) {
    const std::string made = "Connection already made";
    const std::string noSwitch = "Cannot switch connection mode from RTC to MTProto";
    const std::string rtmpReaders = "Streaming is not supported when using RTMP";
    const struct Row {
        const char* name;
        bool readers;
        std::vector<std::string> answers;
        std::vector<std::string> outcomes;
        ConnectionMode mode;  // at the end
    } rows[] = {
        {"RTC twice", false, {kRtc, kRtc}, {"", made}, ConnectionMode::Rtc},
        {"RTC then a stream", false, {kRtc, kStream}, {"", ""}, ConnectionMode::Stream},
        {"RTC then RTMP", false, {kRtc, kRtmp}, {"", noSwitch}, ConnectionMode::Rtc},
        {"a stream then RTC", false, {kStream, kRtc}, {"", ""}, ConnectionMode::Rtc},
        {"a stream twice", false, {kStream, kStream}, {"", made}, ConnectionMode::Stream},
        {"a stream then RTMP", false, {kStream, kRtmp}, {"", ""}, ConnectionMode::Rtmp},
        {"nothing after RTMP", false, {kRtmp, kRtc, kStream, kRtmp}, {"", made, made, made},
         ConnectionMode::Rtmp},
        {"RTMP while something is captured", true, {kRtmp, kStream}, {rtmpReaders, ""},
         ConnectionMode::Stream},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto fresh = std::make_shared<GroupCall>(*update);
        fresh->init();
        if (row.readers) {
            fresh->set_stream_sources(
                Mode::CAPTURE, media::MediaDescription(
                                   media::AudioDescription(media::MediaSource::FILE, "/dev/zero",
                                                           48000, 2),
                                   std::nullopt, std::nullopt, std::nullopt));
        }
        std::vector<std::string> outcomes;
        for (const std::string& answer : row.answers) {
            outcomes.push_back(outcome([&] { fresh->connect(answer, false); }));
        }
        EXPECT_EQ(outcomes, row.outcomes);
        EXPECT_EQ(fresh->get_connection_mode(), row.mode);
        fresh->stop();
    }
}

TEST_F(GroupCallModesTest, RefusalsSayWhyAndChangeNothing) {
    EXPECT_EQ(outcome([&] { call->connect(kRtc, false); }), "Connection not initialized");
    call->init();
    EXPECT_EQ(outcome([&] { call->init(); }), "Connection already made");
    EXPECT_EQ(outcome([&] { call->init_presentation(); }),
              "Presentation connection requires RTC connection");
    EXPECT_EQ(outcome([&] { call->connect(kRtc, true); }), "Connection not initialized");
    EXPECT_EQ(outcome([&] { call->stop_presentation(true); }), "Presentation not initialized");
    EXPECT_EQ(outcome([&] { call->stop_presentation(false); }), "");
    // The broadcast operations need the stream mode.
    EXPECT_EQ(outcome([&] { call->send_broadcast_timestamp(1); }), "MTProto stream not initialized");
    EXPECT_EQ(outcome([&] {
                  call->send_broadcast_part(1, 0, wrtc::models::MediaSegment::Part::Status::Success,
                                            false, std::nullopt);
              }),
              "MTProto stream not initialized");
    EXPECT_EQ(call->get_connection_mode(), ConnectionMode::None);

    // A stream call has no screen sharing, and in RTMP mode nothing is captured.
    call->connect(kStream, false);
    // Every answer reaches the stream; one it does not act on ("still downloading", a value
    // outside the enumeration) is dropped there, not refused to the host.
    using Status = wrtc::models::MediaSegment::Part::Status;
    for (const int status : {0, 1, 2, 3, 4, -1}) {
        SCOPED_TRACE(status);
        EXPECT_EQ(outcome([&] {
                      call->send_broadcast_part(1, 0, static_cast<Status>(status), false,
                                                std::nullopt);
                  }),
                  "");
    }
    EXPECT_EQ(outcome([&] { call->init_presentation(); }),
              "Presentation connection requires RTC connection");
    call->connect(kRtmp, false);
    const media::MediaDescription microphone(
        media::AudioDescription(media::MediaSource::EXTERNAL, "", 48000, 2), std::nullopt,
        std::nullopt, std::nullopt);
    EXPECT_EQ(outcome([&] { call->set_stream_sources(Mode::CAPTURE, microphone); }),
              "Streaming is not supported when using RTMP");
    EXPECT_EQ(outcome([&] { call->set_stream_sources(Mode::PLAYBACK, microphone); }), "");
}

// An answer is taken whole or not at all: one the connection could not take (a candidate with a
// foundation such as "1.2") or would take and never connect or sound with is refused before the
// mode changes, no state follows, and the valid answer after them connects as a first one.
TEST_F(GroupCallModesTest, AnAnswerTheCallCannotUseChangesNothing) {
    call->init();
    const auto changed = [](std::string answer, const std::string& from, const std::string& to) {
        const auto at = answer.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return answer.replace(at, from.size(), to);
    };
    const struct {
        std::string answer;
        const char* message;
    } refused[] = {
        {changed(kRtc, R"("candidates":[])",
                 R"("candidates":[{"ip":"127.0.0.1","port":"9","type":"host","generation":"0",)"
                 R"("protocol":"udp","priority":"2130706431","foundation":"1.2","network":"1"}])"),
         "Invalid candidate: Invalid foundation"},
        {changed(kRtc, R"("candidates":[])",
                 R"("candidates":[{"ip":"127.0.0.1","port":"-1","type":"host","generation":"0",)"
                 R"("protocol":"udp","priority":"2130706431","foundation":"1","network":"1"}])"),
         R"(Invalid candidate: "port" -1 out of range)"},
        {changed(kRtc, R"("pwd":"pwpwpwpwpwpwpwpwpwpwpwpw")", R"("pwd":"")"),
         R"(Invalid transport: empty "pwd")"},
        {changed(kRtc, R"("hash":"sha-256")", R"("hash":"md4")"),
         R"(Invalid fingerprint: unknown "hash")"},
        {changed(kRtc, R"("id":111)", R"("id":1000)"),
         R"(Invalid payload type: "id" 1000 out of range)"},
        {changed(kRtc,
                 R"("audio":{"payload-types":[{"id":111,"name":"opus","clockrate":48000,)"
                 R"("channels":2}])",
                 R"("audio":{"payload-types":[])"),
         R"(Invalid media: no audio "payload-types")"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(outcome([&] { call->connect(c.answer, false); }), c.message);
        EXPECT_EQ(call->get_connection_mode(), ConnectionMode::None);
    }
    clock.AdvanceTime(CallInterface::kConnectionTimeout);
    update->BlockingCall([] {});
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(events.empty());
    }
    EXPECT_EQ(outcome([&] { call->connect(kRtc, false); }), "");
    EXPECT_EQ(call->get_connection_mode(), ConnectionMode::Rtc);
    ASSERT_TRUE(has_event(State::CONNECTING));
}

// The screen share takes its audio codecs from the main connection: its answer may list none.
TEST_F(GroupCallModesTest, AScreenShareAnswerWithoutAudioIsTaken) {
    call->init();
    ASSERT_EQ(outcome([&] { call->connect(kRtc, false); }), "");
    call->init_presentation();
    std::string silent = kRtc;
    const std::string audio = R"("audio":{"payload-types":[{"id":111,"name":"opus",)"
                              R"("clockrate":48000,"channels":2}],"rtp-hdrexts":[]},)";
    ASSERT_NE(silent.find(audio), std::string::npos);
    silent.erase(silent.find(audio), audio.size());
    EXPECT_EQ(outcome([&] { call->connect(silent, true); }), "");
}

TEST_F(GroupCallModesTest, AStreamConnectsHalfASecondAfterItStarts) {
    call->init();
    call->connect(kStream, false);
    ASSERT_TRUE(has_event(State::CONNECTING));
    clock.AdvanceTime(webrtc::TimeDelta::Millis(499));
    update->BlockingCall([] {});
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(events, (std::vector<ConnectionInfo>{{State::CONNECTING, Kind::NORMAL}}));
    }
    clock.AdvanceTime(webrtc::TimeDelta::Millis(1));
    ASSERT_TRUE(has_event(State::CONNECTED));
    EXPECT_EQ(call->get_connection_mode(), ConnectionMode::Stream);
}

// A broadcast of two speakers played into a mono 48 kHz file: each 10 ms step is one block of
// 960 bytes, the mean of both speakers, so three answered seconds are 300 such blocks and no
// block holds one speaker alone. Playback runs in real time; the wait for it is bounded.
TEST_F(GroupCallModesTest, TwoBroadcastSpeakersArePlayedIntoAFileAsOneMixedBlockPerStep) {
    namespace parts = wrtc::interfaces::mtproto::testing;
    constexpr int16_t kFirst = 1000;
    constexpr int16_t kSecond = 3000;
    constexpr int16_t kMix = (kFirst + kSecond) / 2;
    constexpr size_t kBlockBytes = 960;
    constexpr size_t kSegments = 3;
    const parts::TempDir dir;
    std::vector<int16_t> samples;
    for (int i = 0; i < 48000; ++i) samples.insert(samples.end(), {kFirst, kSecond});
    parts::write_pcm(dir.path("in.pcm"), samples);
    parts::run_ffmpeg(
        "-f s16le -ar 48000 -ac 2 -i " + dir.path("in.pcm").string() +
        " -c:a flac -sample_fmt s16" +
        parts::stream_metadata(
            {{"TG_META", parts::base64(parts::channel_updates({{0, 0, 41}, {0, 1, 42}}))}}) +
        " -f ogg " + dir.path("part.ogg").string());
    const bytes::binary part = parts::read_file(dir.path("part.ogg"));
    const std::string output = dir.path("played.pcm").string();

    call->init();
    call->set_stream_sources(
        Mode::PLAYBACK,
        media::MediaDescription(media::AudioDescription(media::MediaSource::FILE, output, 48000, 1),
                                std::nullopt, std::nullopt, std::nullopt));
    // The first three segments asked for are answered; the later ones are left downloading.
    std::mutex answeredMutex;
    std::set<int64_t> answered;
    call->on_request_broadcast_part([&](wrtc::models::SegmentPartRequest request) {
        {
            std::lock_guard lock(answeredMutex);
            if (answered.size() < kSegments) answered.insert(request.segmentId);
            if (!answered.contains(request.segmentId)) return true;
        }
        call->send_broadcast_part(request.segmentId, request.partId,
                                  wrtc::models::MediaSegment::Part::Status::Success, false, part);
        return true;
    });
    // The stream takes its broadcast time from the clock.
    clock.SetTime(webrtc::Timestamp::Millis(1'700'000'000'000));
    call->connect(kStream, false);
    // Playback into the file starts once the call is connected.
    clock.AdvanceTime(
        webrtc::TimeDelta::Millis(wrtc::interfaces::GroupConnection::kStreamConnectDelayMs));
    ASSERT_TRUE(has_event(State::CONNECTED));

    struct Blocks {
        size_t mixed = 0;
        size_t alone = 0;  // one speaker's samples only
        size_t other = 0;  // neither silence nor one of the above
    };
    const auto blocks = [&] {
        const auto bytes = parts::read_file(output);
        Blocks counted;
        for (size_t at = 0; at + kBlockBytes <= bytes.size(); at += kBlockBytes) {
            std::vector<int16_t> block(kBlockBytes / sizeof(int16_t));
            std::memcpy(block.data(), bytes.data() + at, kBlockBytes);
            const auto all = [&](int16_t value) {
                return std::all_of(block.begin(), block.end(),
                                   [&](int16_t s) { return s == value; });
            };
            if (all(kMix)) {
                ++counted.mixed;
            } else if (all(kFirst) || all(kSecond)) {
                ++counted.alone;
            } else if (!all(0)) {
                ++counted.other;
            }
        }
        return counted;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    Blocks seen = blocks();
    while (seen.mixed < kSegments * 100 && seen.alone == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = blocks();
    }
    // The call's threads reach the locals above: they stop before the locals go.
    call->stop();
    wrtc::interfaces::peer_connection::PeerConnectionFactory::get_or_create_default()
        ->signaling_thread()
        .BlockingCall([] {});
    EXPECT_EQ(seen.alone, 0u);
    EXPECT_EQ(seen.other, 0u);
    EXPECT_EQ(seen.mixed, kSegments * 100);
}

// Operations of one call may come from several script workers at once. The tests below try a
// bounded number of fresh calls, each time starting two threads together on one call.
template <typename First, typename Second>
void run_together(First&& first, Second&& second) {
    std::mutex mutex;
    std::condition_variable ready;
    int waiting = 0;
    const auto gate = [&] {
        std::unique_lock lock(mutex);
        ++waiting;
        ready.notify_all();
        ready.wait(lock, [&] { return waiting == 2; });
    };
    std::thread other([&] {
        gate();
        second();
    });
    gate();
    first();
    other.join();
}

// Two answers given at once: one of them is the second and must be refused, as it is when they
// come one after the other.
TEST_F(GroupCallModesTest, TwoAnswersAtOnceAreNotBothTaken) {
    const std::string made = "Connection already made";
    constexpr int kAttempts = 200;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto fresh = std::make_shared<GroupCall>(*update);
        fresh->init();
        std::string first;
        std::string second;
        run_together([&] { first = outcome([&] { fresh->connect(kRtc, false); }); },
                     [&] { second = outcome([&] { fresh->connect(kRtc, false); }); });
        fresh->stop();
        const int refused = (first == made ? 1 : 0) + (second == made ? 1 : 0);
        ASSERT_EQ(refused, 1) << "first: \"" << first << "\", second: \"" << second << "\"";
    }
}

// A stop that lands while screen sharing is being set up leaves no screen connection behind: once
// both returned there is nothing left to stop.
TEST_F(GroupCallModesTest, AStopDuringScreenSharingSetUpLeavesNoScreenConnection) {
    constexpr int kAttempts = 40;
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        SCOPED_TRACE(attempt);
        const auto fresh = std::make_shared<GroupCall>(*update);
        fresh->init();
        fresh->connect(kRtc, false);
        run_together([&] { (void)outcome([&] { fresh->init_presentation(); }); },
                     [&] { fresh->stop(); });
        ASSERT_EQ(outcome([&] { fresh->stop_presentation(true); }), "Presentation not initialized");
    }
}

TEST(GroupConnectionModes, AnUnknownModeIsRefusedAndLeavesTheModeAsItWas) {
    const auto connection = std::make_shared<wrtc::interfaces::GroupConnection>(false, false);
    connection->open();
    EXPECT_EQ(outcome([&] { connection->set_connection_mode(ConnectionMode::None); }),
              "Invalid connection mode");
    EXPECT_EQ(outcome([&] { connection->set_connection_mode(static_cast<ConnectionMode>(7)); }),
              "Invalid connection mode");
    EXPECT_EQ(connection->get_connection_mode(), ConnectionMode::None);
    EXPECT_EQ(outcome([&] { connection->connect_media_stream(); }),
              "MTProto stream not initialized");
    connection->close();
}

// An owner may let an opened connection go without closing it (at process exit, or a call that
// lost track of it): its transports must come apart without touching each other once freed.
TEST(GroupConnectionModes, AnOpenedConnectionReleasedWithoutCloseTearsDownCleanly) {
    auto connection = std::make_shared<wrtc::interfaces::GroupConnection>(false, false);
    connection->open();
    EXPECT_FALSE(connection->get_join_payload().empty());
    const std::weak_ptr<wrtc::interfaces::GroupConnection> weak = connection;
    connection.reset();
    EXPECT_TRUE(weak.expired());
}

// So may it once the answer made its audio and video channels: they leave the transport they send
// through before it goes.
TEST(GroupConnectionModes, AConnectionWithChannelsReleasedWithoutCloseTearsDownCleanly) {
    auto connection = std::make_shared<wrtc::interfaces::GroupConnection>(false, false);
    connection->open();
    wrtc::interfaces::ResponsePayload answer(kRtc);
    connection->set_connection_mode(ConnectionMode::Rtc);
    connection->set_remote_params(answer.transport, std::move(answer.fingerprint));
    connection->create_channels(answer.media);
    EXPECT_EQ(connection->get_media_config(), answer.media);
    const std::weak_ptr<wrtc::interfaces::GroupConnection> weak = connection;
    connection.reset();
    EXPECT_TRUE(weak.expired());
}

// A video named during a broadcast is the call's once it is back in RTC, where the constraints
// name it: one they could not carry is refused then too, before anything is kept.
TEST_F(GroupCallModesTest, AVideoNamedDuringABroadcastThatTheConstraintsCouldNotCarryIsRefused) {
    call->init();
    call->connect(kStream, false);
    const std::vector<wrtc::models::SsrcGroup> groups = {{"FID", {10, 11}}};
    EXPECT_EQ(call->add_incoming_video(5, "a", groups), 10u);
    EXPECT_EQ(outcome([&] { call->add_incoming_video(5, std::string(300 << 10, 'h'), groups); }),
              "Receiver video constraints with this endpoint would exceed the largest data "
              "channel message of 262144 bytes");
    EXPECT_EQ(call->add_incoming_video(5, "b", groups), 10u);
    EXPECT_TRUE(call->remove_incoming_video("a"));
    EXPECT_FALSE(call->remove_incoming_video(std::string(300 << 10, 'h')));
}

// What the connection reports as its broadcast stream comes and goes: a stream is connected half
// a second after it starts, leaving it for RTC reports a first connect anew, and a new stream is
// not connected before its own start; every switch between modes begins with a report of its own,
// and the connect that follows counts as a first one.
TEST(GroupConnectionModes, ReportsFollowTheModeAndEachStreamsOwnStart) {
    webrtc::ScopedFakeClock clock;
    using wrtc::ConnectionState;
    const auto connection = std::make_shared<wrtc::interfaces::GroupConnection>(false, false);
    connection->open();
    std::mutex mutex;
    std::vector<std::pair<ConnectionState, bool>> reports;
    connection->on_connection_change([&](ConnectionState state, bool wasConnected) {
        std::lock_guard lock(mutex);
        reports.emplace_back(state, wasConnected);
    });
    const auto reported = [&] {
        // Reports are posted to the signaling thread; the stream's start to the network thread.
        connection->network_thread().BlockingCall([] {});
        connection->signaling_thread().BlockingCall([] {});
        std::lock_guard lock(mutex);
        return std::exchange(reports, {});
    };
    using Reports = std::vector<std::pair<ConnectionState, bool>>;

    connection->set_connection_mode(ConnectionMode::Stream);
    connection->connect_media_stream();
    clock.AdvanceTime(webrtc::TimeDelta::Millis(499));
    EXPECT_EQ(reported(), Reports{});
    clock.AdvanceTime(webrtc::TimeDelta::Millis(1));
    EXPECT_EQ(reported(), (Reports{{ConnectionState::Connected, false}}));

    // To RTC: not connected, and the next connect counts as a first one again.
    connection->set_connection_mode(ConnectionMode::Rtc);
    EXPECT_EQ(reported(), (Reports{{ConnectionState::Connecting, false}}));
    EXPECT_FALSE(connection->is_already_connected());

    // Back to a stream: only its own start connects it.
    connection->set_connection_mode(ConnectionMode::Stream);
    clock.AdvanceTime(webrtc::TimeDelta::Seconds(2));
    EXPECT_EQ(reported(), (Reports{{ConnectionState::Connecting, false}}));
    connection->connect_media_stream();
    clock.AdvanceTime(webrtc::TimeDelta::Millis(500));
    EXPECT_EQ(reported(), (Reports{{ConnectionState::Connected, false}}));

    // From one connected stream to another (the broadcast goes RTMP): the same again.
    connection->set_connection_mode(ConnectionMode::Rtmp);
    EXPECT_EQ(reported(), (Reports{{ConnectionState::Connecting, false}}));
    connection->connect_media_stream();
    clock.AdvanceTime(webrtc::TimeDelta::Millis(500));
    EXPECT_EQ(reported(), (Reports{{ConnectionState::Connected, false}}));
    connection->close();
}

TEST(ReceiverVideoConstraints, NameEveryGivenVideo) {
    EXPECT_EQ(GroupCall::remote_video_constraints({}),
              R"({"colibriClass":"ReceiverVideoConstraints","constraints":{},)"
              R"("defaultConstraints":{"maxHeight":0},"onStageEndpoints":[]})");
    EXPECT_EQ(GroupCall::remote_video_constraints({"Zed", "a-1", "\xc3\xa9"}),
              R"({"colibriClass":"ReceiverVideoConstraints","constraints":{)"
              R"("Zed":{"maxHeight":720,"minHeight":180},)"
              R"("a-1":{"maxHeight":720,"minHeight":180},)"
              "\"\xc3\xa9\":{\"maxHeight\":720,\"minHeight\":180}},"
              R"("defaultConstraints":{"maxHeight":0},"onStageEndpoints":[]})");
}

}  // namespace
}  // namespace sonorix::testing
