// A group call against the group-call test server (node on the real WebRTC kit): it joins with
// its own payload, connects, sends a tone and a test pattern the server measures, receives the
// server's tone and video, tells the server which videos it wants, shares its screen on a second
// connection, and leaves. The faults: malformed answers, a wrong fingerprint, a server that never
// answers ICE.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>
#include <wrtc/interfaces/group_connection.hpp>
#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>
#include <wrtc/utils/exceptions.hpp>
#include <wrtc/utils/json.hpp>
#include <wrtc/utils/safe_thread.hpp>

#include "apply_answer.hpp"
#include "exceptions/exceptions.hpp"
#include "instances/group_call.hpp"
#include "kit/audio/testing/tone.h"
#include "kit/base/fake_clock.h"
#include "kit/base/logging.h"
#include "kit/base/testing/log_capture.h"
#include "tests/support/group_server.hpp"

namespace sonorix::testing {
namespace {

using instances::GroupCall;
using media::AudioDescription;
using media::MediaDescription;
using media::MediaSource;
using media::VideoDescription;
using Mode = media::StreamManager::Mode;
using Device = media::StreamManager::Device;
using State = ConnectionInfo::State;
using Kind = ConnectionInfo::Kind;

constexpr uint32_t kSampleRate = 48000;
constexpr int kChannels = 2;
constexpr double kSentTone = 1000;
constexpr double kServerTone = 440;
constexpr double kScreenTone = 700;
constexpr int kWidth = 320;
constexpr int kHeight = 240;
constexpr auto kLimit = std::chrono::seconds(20);

// A stereo 16-bit tone long enough to outlast the test.
std::string write_tone(double frequency, int seconds) {
    char pattern[] = "/tmp/sonorix-tone-XXXXXX";
    const int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    close(fd);
    std::ofstream out(pattern, std::ios::binary);
    const int64_t samples = static_cast<int64_t>(kSampleRate) * seconds;
    std::vector<int16_t> buffer;
    buffer.reserve(static_cast<size_t>(samples) * kChannels);
    for (int64_t i = 0; i < samples; ++i) {
        const double phase = 2 * std::numbers::pi * frequency * static_cast<double>(i) / kSampleRate;
        const auto value = static_cast<int16_t>(std::lround(std::sin(phase) * 12000));
        for (int c = 0; c < kChannels; ++c) buffer.push_back(value);
    }
    out.write(reinterpret_cast<const char*>(buffer.data()),
              static_cast<std::streamsize>(buffer.size() * sizeof(int16_t)));
    return pattern;
}

// The strongest frequency of the first channel of the newest interleaved 16-bit PCM; nullopt
// for (near) silence or too little of it. Spectral, not by zero crossings: a loaded machine
// makes the receiver conceal and stretch often, and each of those moves a crossing or two
// (the tone stays at its pitch, a count of crossings drifts by 5 %).
std::optional<double> frequency_of(const std::vector<int16_t>& pcm, int channels,
                                   uint32_t sampleRate) {
    constexpr size_t kMeasured = 32768;
    constexpr size_t kLeast = 8192;
    const size_t frames = pcm.size() / static_cast<size_t>(channels);
    const size_t first = frames > kMeasured ? frames - kMeasured : 0;
    std::vector<int16_t> mono;
    mono.reserve(frames - first);
    int64_t loud = 0;
    for (size_t i = first; i < frames; ++i) {
        const int16_t sample = pcm[i * static_cast<size_t>(channels)];
        if (std::abs(sample) > 1000) ++loud;
        mono.push_back(sample);
    }
    if (mono.size() < kLeast || loud < static_cast<int64_t>(mono.size()) / 4) return std::nullopt;
    return webrtc::test::DominantFrequency(mono, static_cast<int>(sampleRate), 100, 3000);
}

// What the call reported and received, waited on with a bound.
class Observed {
public:
    void add_event(ConnectionInfo info) {
        change([&] { events_.push_back(info); });
    }
    void add_frames(Mode mode, Device device, const std::vector<wrtc::models::Frame>& frames) {
        if (mode != Mode::PLAYBACK) return;
        change([&] {
            for (const auto& frame : frames) {
                if (device == Device::MICROPHONE) {
                    const auto* samples = reinterpret_cast<const int16_t*>(frame.data.data());
                    audio_.insert(audio_.end(), samples, samples + frame.data.size() / 2);
                    // The newest second is enough to measure.
                    const size_t keep = kSampleRate * kChannels;
                    if (audio_.size() > 2 * keep) {
                        audio_.erase(audio_.begin(), audio_.end() - static_cast<ptrdiff_t>(keep));
                    }
                } else if (device == Device::CAMERA) {
                    ++videoFrames_;
                    lastVideo_ = frame.frameData;
                    videoSsrc_ = frame.ssrc;
                }
            }
        });
    }
    bool wait(const std::function<bool()>& done,
              std::chrono::milliseconds limit = std::chrono::duration_cast<std::chrono::milliseconds>(kLimit)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, done);
    }
    // For wait() predicates, which run under the lock.
    bool has(State state, Kind kind = Kind::NORMAL) const {
        return std::find(events_.begin(), events_.end(), ConnectionInfo(state, kind)) !=
               events_.end();
    }
    // Anywhere else.
    bool saw(State state, Kind kind = Kind::NORMAL) {
        std::lock_guard lock(mutex_);
        return has(state, kind);
    }
    std::vector<ConnectionInfo> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::optional<double> heard() const { return frequency_of(audio_, kChannels, kSampleRate); }
    // A copy taken under the lock, to read while frames go on arriving.
    struct Snapshot {
        std::vector<int16_t> audio_;
        int64_t videoFrames_ = 0;
        int64_t videoSsrc_ = 0;
        wrtc::models::FrameData lastVideo_;
        std::optional<double> heard() const { return frequency_of(audio_, kChannels, kSampleRate); }
    };
    Snapshot snapshot() {
        std::lock_guard lock(mutex_);
        return {audio_, videoFrames_, videoSsrc_, lastVideo_};
    }

    std::vector<ConnectionInfo> events_;
    std::vector<int16_t> audio_;
    int64_t videoFrames_ = 0;
    int64_t videoSsrc_ = 0;
    wrtc::models::FrameData lastVideo_;

private:
    template <typename F>
    void change(F&& f) {
        std::lock_guard lock(mutex_);
        f();
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
};

class GroupCallTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (getenv("GROUP_CALL_TEST_LOG")) {
            webrtc::LogMessage::LogToDebug(webrtc::LS_INFO);
            webrtc::LogMessage::SetLogToStderr(true);
        }
        update->Start();
        call = std::make_shared<GroupCall>(*update);
        call->on_connection_change([this](ConnectionInfo info) { observed.add_event(info); });
        call->on_frames([this](Mode mode, Device device,
                               const std::vector<wrtc::models::Frame>& frames) {
            observed.add_frames(mode, device, frames);
        });
    }
    void TearDown() override {
        call->stop();
        update->Stop();
        for (const std::string& path : {tonePath, screenTonePath}) {
            if (!path.empty()) std::remove(path.c_str());
        }
    }

    static std::string pattern_command() {
        return "ffmpeg -loglevel error -f lavfi -i testsrc=size=" + std::to_string(kWidth) + "x" +
               std::to_string(kHeight) + ":rate=15 -t 30 -f rawvideo -pix_fmt yuv420p -";
    }
    // A tone from a file and a test pattern from a command, both as the script would give them.
    void send_media() {
        tonePath = write_tone(kSentTone, 30);
        const std::string pattern = pattern_command();
        call->set_stream_sources(
            Mode::CAPTURE,
            MediaDescription(AudioDescription(MediaSource::FILE, tonePath, kSampleRate, kChannels),
                             std::nullopt,
                             VideoDescription(MediaSource::SHELL, pattern, kWidth, kHeight, 15),
                             std::nullopt));
    }
    void receive_media() {
        call->set_stream_sources(
            Mode::PLAYBACK,
            MediaDescription(AudioDescription(MediaSource::EXTERNAL, "", kSampleRate, kChannels),
                             std::nullopt, VideoDescription(MediaSource::EXTERNAL, "", 0, 0, 0),
                             std::nullopt));
    }
    bool wait_connected(Kind kind = Kind::NORMAL) {
        return observed.wait([&] { return observed.has(State::CONNECTED, kind); });
    }
    GroupServer::Joined join_and_connect() {
        const auto joined = server.join(call->init());
        call->connect(joined.answer, false);
        return joined;
    }

    // What the server's video sender did, for a failure's message.
    std::string sent_video(int conn) {
        const auto sent = server.stats(conn).sent;
        if (!sent) return "the server sends no video";
        return "the server encoded " + std::to_string(sent->framesEncoded) + " frames (" +
               std::to_string(sent->keyFramesEncoded) + " key frames) and received " +
               std::to_string(sent->pliCount) + " PLIs, " + std::to_string(sent->firCount) +
               " FIRs, " + std::to_string(sent->nackCount) + " NACKs";
    }

    GroupServer server;
    std::unique_ptr<wrtc::utils::SafeThread> update = wrtc::utils::SafeThread::Create();
    std::shared_ptr<GroupCall> call;
    Observed observed;
    std::string tonePath;
    std::string screenTonePath;
};

std::string constraints_for(const std::string& endpoint) {
    return R"({"colibriClass":"ReceiverVideoConstraints","constraints":{")" + endpoint +
           R"(":{"maxHeight":720,"minHeight":180}},"defaultConstraints":{"maxHeight":0},)"
           R"("onStageEndpoints":[]})";
}

TEST_F(GroupCallTest, JoinsTheServerAndMediaFlowsBothWays) {
    const std::string payload = call->init();
    send_media();
    receive_media();
    const auto joined = server.join(payload);

    // Malformed answers are refused with the parser's messages and change nothing.
    std::string badType = joined.answer;
    const auto host = badType.find(R"("type":"host")");
    ASSERT_NE(host, std::string::npos);
    badType.replace(host, 13, R"("type":"bogus")");
    // A foundation the candidate line cannot carry.
    std::string badFoundation = joined.answer;
    const std::string foundationKey = R"("foundation":")";
    const auto foundation = badFoundation.find(foundationKey);
    ASSERT_NE(foundation, std::string::npos);
    const auto value = foundation + foundationKey.size();
    badFoundation.replace(value, badFoundation.find('"', value) - value, "1.2");
    const struct {
        const char* name;
        std::string answer;
        const char* message;
    } malformed[] = {
        {"not JSON", "{\"transport\":", "Invalid JSON"},
        {"no transport", "{}", "Transport not found"},
        {"transport of the wrong shape", R"({"transport":{"ufrag":1}})", "Invalid JSON: "},
        {"unknown candidate type", badType, "Invalid candidate type"},
        {"foundation the candidate line cannot carry", badFoundation,
         "Invalid candidate: Invalid foundation"},
    };
    for (const auto& c : malformed) {
        SCOPED_TRACE(c.name);
        try {
            call->connect(c.answer, false);
            ADD_FAILURE() << "accepted";
        } catch (const wrtc::TransportParseException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << e.what();
        }
        EXPECT_EQ(call->get_connection_mode(), wrtc::ConnectionMode::None);
    }
    EXPECT_TRUE(observed.events().empty());

    const auto started = std::chrono::steady_clock::now();
    call->connect(joined.answer, false);
    ASSERT_TRUE(wait_connected()) << "not connected within " << kLimit.count() << " s";
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(call->get_connection_mode(), wrtc::ConnectionMode::Rtc);
    EXPECT_EQ(observed.events().front(), ConnectionInfo(State::CONNECTING, Kind::NORMAL));

    // A second RTC answer is refused.
    EXPECT_THROW(call->connect(joined.answer, false), ConnectionError);

    // When the data channel opens the call tells the server it wants no video yet.
    const std::string nothingWanted = R"({"colibriClass":"ReceiverVideoConstraints",)"
                                      R"("constraints":{},"defaultConstraints":{"maxHeight":0},)"
                                      R"("onStageEndpoints":[]})";
    const auto opened = server.wait_for(joined.conn, [](const GroupServer::Stats& s) {
        return !s.messages.empty();
    });
    ASSERT_EQ(opened.messages.size(), 1u);
    EXPECT_EQ(opened.messages[0].data, nothingWanted);
    EXPECT_EQ(opened.messages[0].label, "data");

    // The server's video, once asked for; its main SSRC is the first of its group.
    ASSERT_FALSE(joined.source.videoEndpoint.empty());
    const uint32_t videoSsrc =
        call->add_incoming_video(7, joined.source.videoEndpoint, joined.source.videoGroups);
    EXPECT_EQ(videoSsrc, joined.source.videoGroups[0].ssrcs[0]);
    // Once they have left: constraints not sent yet would be replaced by the next ones.
    ASSERT_EQ(server
                  .wait_for(joined.conn,
                            [](const GroupServer::Stats& s) { return s.messages.size() >= 2; })
                  .messages.size(),
              2u);
    EXPECT_EQ(call->add_incoming_video(7, joined.source.videoEndpoint, joined.source.videoGroups),
              0u);

    // The server hears the tone and sees the pattern at the size it was sent.
    const auto audioSsrc =
        static_cast<uint32_t>(wrtc::utils::json::parse(payload)["ssrc"].get<int64_t>());
    const auto stats = server.wait_for(joined.conn, [&](const GroupServer::Stats& s) {
        const auto* audio = s.audio_of(audioSsrc);
        const bool heard = audio && audio->frequency && std::abs(*audio->frequency - kSentTone) < 20;
        const bool seen = std::any_of(s.video.begin(), s.video.end(), [](const auto& v) {
            return v.frames >= 10 && v.width == kWidth && v.height == kHeight;
        });
        // Both adds' constraints: the second may still be on its way when the first is here.
        const bool asked = std::count_if(s.messages.begin(), s.messages.end(), [&](const auto& m) {
                               return m.data == constraints_for(joined.source.videoEndpoint);
                           }) >= 2;
        return heard && seen && asked;
    });
    const auto* audio = stats.audio_of(audioSsrc);
    ASSERT_TRUE(audio && audio->frequency) << "the server heard nothing";
    EXPECT_NEAR(*audio->frequency, kSentTone, 20);
    EXPECT_TRUE(std::any_of(stats.video.begin(), stats.video.end(), [](const auto& v) {
        return v.frames >= 10 && v.width == kWidth && v.height == kHeight;
    })) << "no layer arrived at " << kWidth << "x" << kHeight;
    // Each add sends the constraints again, also the one that found the video known.
    ASSERT_EQ(stats.messages.size(), 3u);
    EXPECT_EQ(stats.messages[1].data, constraints_for(joined.source.videoEndpoint));
    EXPECT_EQ(stats.messages[2].data, constraints_for(joined.source.videoEndpoint));

    // The call hears the server's tone and sees its video.
    // (The predicate runs under the recorder's lock.)
    const bool received = observed.wait([&] {
        if (observed.videoFrames_ < 10) return false;
        const auto heard = observed.heard();
        return heard && std::abs(*heard - kServerTone) < 10;
    });
    const auto got = observed.snapshot();
    ASSERT_TRUE(received) << "received " << got.videoFrames_ << " frames, tone "
                          << got.heard().value_or(0) << "; " << sent_video(joined.conn);
    EXPECT_EQ(got.lastVideo_.width, 320);
    EXPECT_EQ(got.lastVideo_.height, 240);
    EXPECT_EQ(got.videoSsrc_, videoSsrc);
    // The server's own count of that video, which a failure above prints.
    const auto sent = server.stats(joined.conn).sent;
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->ssrc, videoSsrc);
    EXPECT_GE(sent->framesEncoded, 10);
    EXPECT_GE(sent->keyFramesEncoded, 1);

    // Once removed, the video is no longer the server's to send.
    EXPECT_TRUE(call->remove_incoming_video(joined.source.videoEndpoint));
    EXPECT_FALSE(call->remove_incoming_video(joined.source.videoEndpoint));

    // Leaving closes the server's side too.
    call->stop();
    const auto left = server.wait_for(joined.conn, [](const GroupServer::Stats& s) {
        return s.dtls == "closed";
    });
    EXPECT_EQ(left.dtls, "closed");
    EXPECT_EQ(call->get_connection_mode(), wrtc::ConnectionMode::None);
}

TEST_F(GroupCallTest, SharesTheScreenOnItsOwnConnection) {
    // Not before the main connection runs in RTC mode.
    EXPECT_THROW(call->init_presentation(), RTCConnectionNeeded);
    // The screen and the sound that goes with it: a tone of its own and the test pattern.
    screenTonePath = write_tone(kScreenTone, 30);
    const auto configure = [&] { call->set_stream_sources(
        Mode::CAPTURE,
        MediaDescription(std::nullopt,
                         AudioDescription(MediaSource::FILE, screenTonePath, kSampleRate, kChannels),
                         std::nullopt,
                         VideoDescription(MediaSource::SHELL, pattern_command(), kWidth, kHeight, 15))); };
    // Set before the screen-sharing connection exists (after init, which starts from empty
    // descriptions): its tracks join that connection when it is made.
    const auto main = server.join(call->init());
    configure();
    call->connect(main.answer, false);
    EXPECT_THROW(call->connect(main.answer, true), ConnectionError);
    ASSERT_TRUE(wait_connected());

    const std::string payload = call->init_presentation();
    EXPECT_THROW(call->init_presentation(), ConnectionError);
    const wrtc::utils::json parsed = wrtc::utils::json::parse(payload);
    // Two layers: SIM{B, B+2}, FID{B, B+1}, FID{B+2, B+3}.
    ASSERT_EQ(parsed["ssrc-groups"].size(), 3u);
    EXPECT_TRUE(parsed["ssrc-groups"][0]["semantics"] == "SIM");
    EXPECT_EQ(parsed["ssrc-groups"][0]["sources"].size(), 2u);
    const auto screenAudio = static_cast<uint32_t>(parsed["ssrc"].get<int64_t>());

    const auto screen = server.join(payload, {std::nullopt, std::nullopt});
    call->connect(screen.answer, true);
    ASSERT_TRUE(wait_connected(Kind::PRESENTATION));
    // The server hears the screen's sound with the main connection's codecs and sees the screen
    // on the layers of the second connection, at the size it was sent.
    const auto stats = server.wait_for(screen.conn, [&](const GroupServer::Stats& s) {
        const auto* audio = s.audio_of(screenAudio);
        return audio && audio->frequency && std::abs(*audio->frequency - kScreenTone) < 20 &&
               std::any_of(s.video.begin(), s.video.end(), [](const auto& v) {
                   return v.frames >= 10 && v.width == kWidth && v.height == kHeight;
               });
    });
    const auto* audio = stats.audio_of(screenAudio);
    ASSERT_TRUE(audio && audio->frequency)
        << "the server heard nothing of the screen: " << (audio ? audio->samples : -1)
        << " samples; video frames " << (stats.video.empty() ? -1 : stats.video[0].frames) << ", "
        << (stats.video.size() < 2 ? -1 : stats.video[1].frames);
    EXPECT_NEAR(*audio->frequency, kScreenTone, 20);
    ASSERT_EQ(stats.video.size(), 2u);
    EXPECT_TRUE(std::any_of(stats.video.begin(), stats.video.end(), [](const auto& v) {
        return v.frames >= 10 && v.width == kWidth && v.height == kHeight;
    }));
    // None of it on the main connection, which sends no camera here.
    const auto mainStats = server.stats(main.conn);
    for (const auto& layer : stats.video) {
        EXPECT_EQ(mainStats.video_of(layer.ssrc), nullptr);
    }
    for (const auto& layer : mainStats.video) {
        EXPECT_EQ(layer.frames, 0) << layer.ssrc;
    }

    call->stop_presentation(true);
    EXPECT_THROW(call->stop_presentation(true), ConnectionError);
    EXPECT_EQ(server.wait_for(screen.conn, [](const auto& s) { return s.dtls == "closed"; }).dtls,
              "closed");
    // The main connection stays, and a new screen share may start.
    EXPECT_EQ(call->get_connection_mode(), wrtc::ConnectionMode::Rtc);
    EXPECT_NE(server.stats(main.conn).dtls, "closed");
    EXPECT_FALSE(observed.saw(State::CLOSED));
    EXPECT_NE(call->init_presentation(), payload);
}

// Back from a broadcast to RTC the server's session is told again which videos the call wants,
// on a data channel that works: with the answer of before over the channel that stayed up with
// its DTLS session (the server takes no second association over it), and with a new server
// session over a channel of its own.
TEST_F(GroupCallTest, EverySwitchBackToRtcTellsTheServerTheVideosWanted) {
    const std::string payload = call->init();
    const GroupServer::Media quiet{std::nullopt, std::nullopt};
    const auto first = server.join(payload, quiet);
    call->connect(first.answer, false);
    ASSERT_TRUE(wait_connected());
    const std::string wanted = constraints_for("far-cam");
    call->add_incoming_video(7, "far-cam", {wrtc::models::SsrcGroup{"FID", {2001, 2002}}});
    // The server's session `conn` got the constraints in a message after the `after`th.
    const auto told = [&](int conn, size_t after) {
        const auto stats = server.wait_for(conn, [&](const GroupServer::Stats& s) {
            return s.messages.size() > after && s.messages.back().data == wanted;
        });
        EXPECT_GT(stats.messages.size(), after) << "no constraints after the switch back";
        if (!stats.messages.empty()) {
            EXPECT_EQ(stats.messages.back().data, wanted);
        }
        EXPECT_EQ(stats.channels.size(), 1u);
        for (const auto& channel : stats.channels) EXPECT_EQ(channel.state, "open");
        return stats.messages.size();
    };
    // A switch, reported as CONNECTING and then CONNECTED.
    const auto switch_to = [&](const std::string& answer) {
        const auto before = observed.events().size();
        call->connect(answer, false);
        ASSERT_TRUE(observed.wait([&] { return observed.events_.size() >= before + 2; }));
        EXPECT_EQ(observed.events().back(), ConnectionInfo(State::CONNECTED, Kind::NORMAL));
    };
    size_t messages = told(first.conn, 0);

    ASSERT_NO_FATAL_FAILURE(switch_to(R"({"stream":true})"));
    ASSERT_NO_FATAL_FAILURE(switch_to(first.answer));
    {
        SCOPED_TRACE("the answer of before");
        told(first.conn, messages);
    }

    ASSERT_NO_FATAL_FAILURE(switch_to(R"({"stream":true})"));
    const auto second = server.join(payload, quiet);
    ASSERT_NO_FATAL_FAILURE(switch_to(second.answer));
    {
        SCOPED_TRACE("a new session");
        told(second.conn, 0);
    }
}

// The two faults take the 10 s connection time-out: on the kit's fake clock, moved along while
// the real network does its part.
class GroupCallFaultTest : public GroupCallTest {
protected:
    // Moves the clock in small steps until `done` holds; false when 60 s of kit time passed.
    bool run_clock_until(const std::function<bool()>& done) {
        for (int step = 0; step < 6000; ++step) {
            if (observed.wait(done, std::chrono::milliseconds(2))) return true;
            clock.AdvanceTime(webrtc::TimeDelta::Millis(10));
        }
        return false;
    }

    webrtc::ScopedFakeClock clock;
};

TEST_F(GroupCallFaultTest, AWrongFingerprintNeverConnectsAndTimesOut) {
    server.fault("bad-fingerprint");
    const auto joined = join_and_connect();
    ASSERT_TRUE(run_clock_until([&] { return observed.has(State::TIMEOUT); }));
    EXPECT_FALSE(observed.saw(State::CONNECTED));
    EXPECT_EQ(observed.events().front(), ConnectionInfo(State::CONNECTING, Kind::NORMAL));
    // The server's side got as far as ICE, but DTLS never completed.
    const auto stats = server.stats(joined.conn);
    EXPECT_EQ(stats.ice == "connected" || stats.ice == "completed", true) << stats.ice;
    EXPECT_NE(stats.dtls, "connected");
}

// Back from a broadcast to a new session of a server that kept its certificate (new ICE
// credentials, the fingerprint of before) that never answers, the earlier session still up: the
// earlier session's DTLS association is not the new session's, so the call stays CONNECTING and
// times out 10 s after the switch, as any switch that does not connect.
TEST_F(GroupCallFaultTest, ANewSessionWithTheCertificateOfBeforeThatNeverAnswersTimesOut) {
    const auto joined = join_and_connect();
    ASSERT_TRUE(run_clock_until([&] { return observed.has(State::CONNECTED); }));
    call->connect(R"({"stream":true})", false);
    const auto connects = [&] {
        return std::count(observed.events_.begin(), observed.events_.end(),
                          ConnectionInfo(State::CONNECTED, Kind::NORMAL));
    };
    ASSERT_TRUE(run_clock_until([&] { return connects() == 2; }));

    boost::json::value answer = boost::json::parse(joined.answer);
    boost::json::object& transport = answer.at("transport").as_object();
    transport["ufrag"] = "news";
    transport["pwd"] = "new-session-password-0123";
    // Nothing answers on this port.
    transport["candidates"].as_array().at(0).as_object()["port"] = "9";
    const size_t switched = observed.events().size();
    call->connect(boost::json::serialize(answer), false);
    ASSERT_TRUE(run_clock_until([&] { return observed.has(State::TIMEOUT); }));
    const auto events = observed.events();
    EXPECT_EQ(std::vector<ConnectionInfo>(events.begin() + static_cast<ptrdiff_t>(switched),
                                          events.end()),
              (std::vector<ConnectionInfo>{{State::CONNECTING, Kind::NORMAL},
                                           {State::TIMEOUT, Kind::NORMAL}}));
}

TEST_F(GroupCallFaultTest, AServerThatNeverAnswersIceTimesOut) {
    server.fault("stop-ice");
    const auto joined = join_and_connect();
    ASSERT_TRUE(run_clock_until([&] { return observed.has(State::TIMEOUT); }));
    EXPECT_FALSE(observed.saw(State::CONNECTED));
    EXPECT_NE(server.stats(joined.conn).ice, "connected");
}

// A connected call whose server falls silent (drops every packet, or stops answering connectivity
// checks while its media still come) is reported FAILED within the kit's dead-path time and a
// margin, on the kit's fake clock; the call hears nothing more of its connection. Each step lets
// the connection threads and the update thread finish what the step made due, so a loaded
// machine cannot let the clock run ahead of the watch.
// Moves the fake clock in 10 ms steps until `done` (waited for up to 2 ms of real time per step,
// while the real network does its part) or `limitMs` of kit time have passed; after each step the
// connection threads and `also` finish what it made due.
bool step_clock(webrtc::FakeClock& clock,
                const std::function<bool(std::chrono::milliseconds)>& done, int64_t limitMs,
                wrtc::utils::SafeThread* also = nullptr) {
    constexpr int64_t kStepMs = 10;
    auto* factory =
        wrtc::interfaces::peer_connection::PeerConnectionFactory::get_or_create_default();
    for (int64_t passed = 0; passed <= limitMs; passed += kStepMs) {
        if (done(std::chrono::milliseconds(2))) return true;
        clock.AdvanceTime(webrtc::TimeDelta::Millis(kStepMs));
        factory->network_thread().BlockingCall([] {});
        factory->signaling_thread().BlockingCall([] {});
        if (also) also->BlockingCall([] {});
    }
    return false;
}

// What a group connection driven without a call reports. Made before the connection it listens
// to, so that it outlives every report.
class ConnectionReports {
public:
    using Reports = std::vector<std::pair<wrtc::ConnectionState, bool>>;

    void listen(wrtc::interfaces::GroupConnection& connection) {
        connection.on_connection_change([this](wrtc::ConnectionState state, bool already) {
            std::lock_guard lock(mutex);
            reports.emplace_back(state, already);
            changed.notify_all();
        });
    }
    // For step_clock: whether `done` holds of the reports so far, waiting up to its wait.
    std::function<bool(std::chrono::milliseconds)> until(std::function<bool(const Reports&)> done) {
        return [this, done = std::move(done)](std::chrono::milliseconds wait) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, wait, [&] { return done(reports); });
        };
    }
    std::function<bool(std::chrono::milliseconds)> last_is(wrtc::ConnectionState state) {
        return until([state](const Reports& r) { return !r.empty() && r.back().first == state; });
    }
    std::function<bool(std::chrono::milliseconds)> count_reaches(size_t count) {
        return until([count](const Reports& r) { return r.size() >= count; });
    }
    Reports all() {
        std::lock_guard lock(mutex);
        return reports;
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    Reports reports;
};

class GroupCallSilenceTest : public GroupCallFaultTest,
                             public ::testing::WithParamInterface<const char*> {
protected:
    // `done` runs under the recorder's lock.
    bool step_until(const std::function<bool()>& done, int64_t limitMs) {
        return step_clock(
            clock, [&](std::chrono::milliseconds wait) { return observed.wait(done, wait); },
            limitMs, update.get());
    }
};

TEST_P(GroupCallSilenceTest, AConnectedCallWhoseServerFallsSilentFails) {
    using wrtc::interfaces::GroupConnection;
    constexpr int64_t kMarginMs = 5000;
    const auto joined = join_and_connect();
    ASSERT_TRUE(step_until([&] { return observed.has(State::CONNECTED); }, 30000));
    // Settled: checks answered on a stable pair.
    ASSERT_FALSE(step_until([] { return false; }, 3000));

    server.fault(GetParam(), joined.conn);
    const int64_t silenced = webrtc::TimeMillis();
    ASSERT_TRUE(step_until([&] { return observed.has(State::FAILED); },
                           GroupConnection::kDeadPathMs + kMarginMs))
        << "no FAILED within " << GroupConnection::kDeadPathMs + kMarginMs << " ms";
    const int64_t after = webrtc::TimeMillis() - silenced;
    // Not before the transport could have come back: ICE gives a pair up only after the kit's
    // dead-path time without answers, and the last answer came at most a keep-alive before.
    EXPECT_GE(after, GroupConnection::kDeadPathMs - 3000);
    ASSERT_FALSE(step_until([&] { return observed.events_.size() > 3; }, 20000));
    EXPECT_EQ(observed.events(), (std::vector<ConnectionInfo>{{State::CONNECTING, Kind::NORMAL},
                                                              {State::CONNECTED, Kind::NORMAL},
                                                              {State::FAILED, Kind::NORMAL}}));
}

INSTANTIATE_TEST_SUITE_P(Faults, GroupCallSilenceTest, ::testing::Values("blackhole", "stop-ice"),
                         [](const auto& info) {
                             return std::string(info.param) == "blackhole" ? "DropsEverything"
                                                                           : "StopsAnsweringIce";
                         });

// A loss shorter than the dead-path time is a reconnection, not a failure.
TEST_F(GroupCallSilenceTest, AShortLossIsNoFailure) {
    webrtc::LogCapture logs(webrtc::LS_VERBOSE);
    const auto count = [&](const std::string& text) {
        const auto lines = logs.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.text.find(text) != std::string::npos;
        });
    };
    const auto joined = join_and_connect();
    ASSERT_TRUE(step_until([&] { return observed.has(State::CONNECTED); }, 30000));
    ASSERT_FALSE(step_until([] { return false; }, 3000));
    server.fault("blackhole", joined.conn);
    ASSERT_TRUE(step_until([&] { return count("Reconnecting...") == 1; }, 10000));
    server.fault("none", joined.conn);
    ASSERT_TRUE(step_until([&] { return count("Connection established") == 2; }, 10000));
    ASSERT_FALSE(step_until([&] { return observed.events_.size() > 2; },
                            2 * wrtc::interfaces::GroupConnection::kDeadPathMs));
}

// Where the watch lives: a group connection whose server drops everything while ICE still has
// pairs to try (new candidates keep coming, as from a server that keeps advertising) is reported
// failed once nothing has arrived for the kit's dead-path time, and reports nothing after it.
TEST(GroupConnectionTransport, NothingReceivedForTheDeadPathTimeFailsWhileIceStillTries) {
    using wrtc::ConnectionState;
    using wrtc::interfaces::GroupConnection;
    webrtc::ScopedFakeClock clock;
    webrtc::LogCapture logs(webrtc::LS_ERROR);
    GroupServer server;
    ConnectionReports reports;
    const auto connection = std::make_shared<GroupConnection>(false, false);
    connection->open();
    reports.listen(*connection);
    const auto reported = [&](ConnectionState state) { return reports.last_is(state); };
    const auto joined = server.join(connection->get_join_payload(), {std::nullopt, std::nullopt});
    apply_answer(*connection, joined.answer);
    ASSERT_TRUE(step_clock(clock, reported(ConnectionState::Connected), 30000));
    ASSERT_FALSE(step_clock(
        clock, [](auto) { return false; }, 3000));

    server.fault("blackhole", joined.conn);
    const int64_t silenced = webrtc::TimeMillis();
    // A candidate of a port nothing answers on, every two seconds: ICE always has a pair it has
    // not given up on yet.
    int port = 40000;
    const auto advertise = [&] {
        const webrtc::Candidate dead(0, "udp", webrtc::SocketAddress("127.0.0.1", port), 2130706431,
                                     "", "", webrtc::IceCandidateType::kHost, 0,
                                     std::to_string(port), 1, 0);
        connection->add_ice_candidate(
            wrtc::models::IceCandidate(webrtc::IceCandidate("", 0, dead)));
        ++port;
    };
    bool failed = false;
    while (!failed && webrtc::TimeMillis() - silenced < GroupConnection::kDeadPathMs + 3000) {
        advertise();
        failed = step_clock(clock, reported(ConnectionState::Failed), 2000);
    }
    ASSERT_TRUE(failed);
    // Counted from the last packet: a keep-alive of the settled pair, at most a second or so
    // before the fault.
    const int64_t after = webrtc::TimeMillis() - silenced;
    EXPECT_GE(after, GroupConnection::kDeadPathMs - 2000);
    EXPECT_LE(after, GroupConnection::kDeadPathMs + 2 * GroupConnection::kTransportWatchIntervalMs);
    EXPECT_EQ(connection->get_connection_state(), ConnectionState::Failed);
    const auto lines = logs.lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const auto& line) {
        return line.text.find("Group connection transport failed: nothing received") !=
               std::string::npos;
    }));
    server.fault("none", joined.conn);
    ASSERT_FALSE(step_clock(
        clock, [](auto) { return false; }, 5000));
    EXPECT_EQ(reports.all(), (ConnectionReports::Reports{{ConnectionState::Connected, false},
                                                         {ConnectionState::Connecting, true},
                                                         {ConnectionState::Failed, true}}));
    connection->close();
}

// A transport that stayed up while a broadcast played carries the call again when the service
// switches it back with the same answer (reported connecting at the switch and connected once the
// answer is applied), and is watched as before: a server that then falls silent fails the call.
TEST(GroupConnectionTransport, ATransportKeptAcrossABroadcastIsWatchedAgain) {
    using wrtc::ConnectionState;
    using wrtc::interfaces::GroupConnection;
    webrtc::ScopedFakeClock clock;
    GroupServer server;
    ConnectionReports reports;
    const auto connection = std::make_shared<GroupConnection>(false, false);
    connection->open();
    reports.listen(*connection);
    const auto reported = [&](size_t count) { return reports.count_reaches(count); };
    const auto joined = server.join(connection->get_join_payload(), {std::nullopt, std::nullopt});
    apply_answer(*connection, joined.answer);
    ASSERT_TRUE(step_clock(clock, reported(1), 30000));
    connection->set_connection_mode(wrtc::ConnectionMode::Stream);
    connection->connect_media_stream();
    ASSERT_TRUE(step_clock(clock, reported(3), 5000));
    apply_answer(*connection, joined.answer);
    ASSERT_TRUE(step_clock(clock, reported(5), 5000));
    ASSERT_FALSE(step_clock(
        clock, [](auto) { return false; }, 3000));

    server.fault("blackhole", joined.conn);
    EXPECT_TRUE(step_clock(clock, reported(7), GroupConnection::kDeadPathMs + 5000));
    EXPECT_EQ(reports.all(), (ConnectionReports::Reports{{ConnectionState::Connected, false},
                                                         {ConnectionState::Connecting, false},
                                                         {ConnectionState::Connected, false},
                                                         {ConnectionState::Connecting, false},
                                                         {ConnectionState::Connected, false},
                                                         {ConnectionState::Connecting, true},
                                                         {ConnectionState::Failed, true}}));
    connection->close();
}

// Remote audio is found from its packets, dropped once it has been silent for a second, and found
// again when it comes back: here the server's connection goes dark and light again.
TEST_F(GroupCallFaultTest, SilentRemoteAudioIsDroppedAndFoundAgain) {
    webrtc::LogCapture logs(webrtc::LS_INFO);
    const auto count = [&](const std::string& text) {
        const auto lines = logs.lines();
        return std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
            return line.text.find(text) != std::string::npos;
        });
    };
    const auto payload = call->init();
    receive_media();
    const auto joined = server.join(payload);
    call->connect(joined.answer, false);
    ASSERT_TRUE(run_clock_until([&] { return observed.has(State::CONNECTED); }));
    ASSERT_TRUE(joined.source.audioSsrc);
    const std::string ssrc = std::to_string(*joined.source.audioSsrc);
    const std::string added = "Adding incoming audio channel with ssrc " + ssrc;
    const std::string removed = "Removing incoming audio channel with ssrc " + ssrc;
    ASSERT_TRUE(run_clock_until([&] { return count(added) == 1; }));
    EXPECT_EQ(count(removed), 0);

    server.fault("blackhole", joined.conn);
    ASSERT_TRUE(run_clock_until([&] { return count(removed) == 1; }));
    server.fault("none", joined.conn);
    ASSERT_TRUE(run_clock_until([&] { return count(added) == 2; }));
    EXPECT_EQ(count(removed), 1);
}

// A conference connection does not know who speaks: an unknown audio SSRC makes it ask for the
// participants once, and a mapping for that SSRC adds the speaker; a mapping that came first
// adds the speaker at its first packet without asking.
TEST(GroupConnectionConference, SpeakersAreAskedForOnceOrAddedFromTheirMapping) {
    GroupServer server;
    for (const bool mappedFirst : {false, true}) {
        SCOPED_TRACE(mappedFirst ? "mapping first" : "packets first");
        webrtc::LogCapture logs(webrtc::LS_INFO);
        std::mutex mutex;
        std::condition_variable changed;
        int requests = 0;
        const auto connection = std::make_shared<wrtc::interfaces::GroupConnection>(false, true);
        connection->open();
        connection->enable_audio_incoming(true);
        connection->on_request_participants([&] {
            std::lock_guard lock(mutex);
            ++requests;
            changed.notify_all();
        });
        const auto joined = server.join(connection->get_join_payload(), {kServerTone, std::nullopt});
        ASSERT_TRUE(joined.source.audioSsrc);
        const uint32_t speaker = *joined.source.audioSsrc;
        const std::string added = "Adding incoming audio channel with ssrc " + std::to_string(speaker);
        const auto logged = [&] {
            const auto lines = logs.lines();
            return std::count_if(lines.begin(), lines.end(), [&](const auto& line) {
                return line.text.find(added) != std::string::npos;
            });
        };
        const auto asked = [&] {
            std::lock_guard lock(mutex);
            return requests;
        };
        const auto wait = [&](const std::function<bool()>& done) {
            std::unique_lock lock(mutex);
            for (int round = 0; round < 1000 && !done(); ++round) {
                changed.wait_for(lock, std::chrono::milliseconds(20));
            }
            return done();
        };
        // A conference sends one video layer: a lone FID group.
        EXPECT_EQ(connection->ssrc_groups().size(), 1u);
        if (mappedFirst) connection->update_audio_ssrc_mappings({{77, static_cast<int32_t>(speaker)}});

        apply_answer(*connection, joined.answer);

        if (mappedFirst) {
            ASSERT_TRUE(wait([&] { return logged() == 1; }));
            EXPECT_EQ(asked(), 0);
        } else {
            ASSERT_TRUE(wait([&] { return requests == 1; }));
            // A mapping for someone else adds nothing; the speaker's own does.
            connection->update_audio_ssrc_mappings({{5, static_cast<int32_t>(speaker + 1)}});
            EXPECT_EQ(logged(), 0);
            connection->update_audio_ssrc_mappings(
                {{5, static_cast<int32_t>(speaker + 1)}, {77, static_cast<int32_t>(speaker)}});
            EXPECT_EQ(logged(), 1);
            EXPECT_EQ(asked(), 1);
        }
        connection->close();
    }
}

}  // namespace
}  // namespace sonorix::testing
