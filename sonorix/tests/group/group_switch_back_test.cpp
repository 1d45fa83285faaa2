// A group connection that a broadcast interrupts, against the group-call test server (node on the
// real WebRTC kit), which keeps sending its tone and its video all along: whatever is changed
// before the broadcast, during it, while the switch back is under way and after it, and in
// whatever order (remote audio, camera and screen video wanted or not, the participant's video
// named as a camera or a screen share, or not), the connection ends with exactly the channels
// that this says: the participant is heard and seen as wanted, and packets nobody wants find no
// channel. No SSRC ever gets a second channel.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <wrtc/interfaces/group_connection.hpp>
#include <wrtc/interfaces/media/remote_audio_sink.hpp>
#include <wrtc/interfaces/media/remote_video_sink.hpp>

#include "apply_answer.hpp"
#include "kit/base/logging.h"
#include "kit/base/testing/log_capture.h"
#include "remote_hearing.hpp"
#include "tests/support/group_server.hpp"

namespace sonorix::testing {
namespace {

constexpr double kServerTone = 440;
// Half a second of the tone, or ten pictures, from now on: more than a decoder makes up or shows
// of what it had once its packets stop.
constexpr int64_t kHeardFrames = 50;
constexpr int64_t kSeenFrames = 10;
// Packets of an SSRC that found no channel, from now on: nothing takes them.
constexpr int kUnclaimedPackets = 5;
constexpr char kSecondChannel[] = "taken by two receive streams";

// The pictures each video sink got, per SSRC.
class Seeing {
public:
    std::shared_ptr<wrtc::interfaces::media::RemoteVideoSink> sink(bool screen) {
        return std::make_shared<wrtc::interfaces::media::RemoteVideoSink>(
            [this, screen](uint32_t ssrc, std::unique_ptr<webrtc::VideoFrame>) {
                std::lock_guard lock(mutex_);
                ++frames_[{screen, ssrc}];
                changed_.notify_all();
            });
    }
    int64_t frames(bool screen, uint32_t ssrc) {
        std::lock_guard lock(mutex_);
        return frames_[{screen, ssrc}];
    }
    bool wait(bool screen, uint32_t ssrc, int64_t atLeast) {
        std::unique_lock lock(mutex_);
        return changed_.wait_until(lock, Clock::now() + kLimit, [&] {
            return frames_[{screen, ssrc}] >= atLeast;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<std::pair<bool, uint32_t>, int64_t> frames_;
};

enum class Step {
    AudioOn,
    AudioOff,
    CameraOn,
    CameraOff,
    ScreenOn,
    ScreenOff,
    NameCamera,  // the participant's video named as a camera
    NameScreen,  // ... as a screen share
    Unname,
};

// What the call wants, as the steps leave it.
struct Wanted {
    bool audio = false;
    bool camera = false;
    bool screen = false;
    std::optional<bool> namedAsScreen;  // not named: none

    void apply(Step step) {
        switch (step) {
            case Step::AudioOn:
                audio = true;
                break;
            case Step::AudioOff:
                audio = false;
                break;
            case Step::CameraOn:
                camera = true;
                break;
            case Step::CameraOff:
                camera = false;
                break;
            case Step::ScreenOn:
                screen = true;
                break;
            case Step::ScreenOff:
                screen = false;
                break;
            case Step::NameCamera:
                if (!namedAsScreen) namedAsScreen = false;
                break;
            case Step::NameScreen:
                if (!namedAsScreen) namedAsScreen = true;
                break;
            case Step::Unname:
                namedAsScreen.reset();
                break;
        }
    }
    bool seen() const { return namedAsScreen && (*namedAsScreen ? screen : camera); }
};

struct Row {
    const char* name;
    std::vector<Step> before;     // in RTC, from nothing wanted
    std::vector<Step> during;     // during the broadcast
    std::vector<Step> switching;  // back in RTC mode, the answer not yet applied
    std::vector<Step> after;      // once the answer is applied
};

using enum Step;
const Row kRows[] = {
    {"nothing changed", {AudioOn, CameraOn, NameCamera}, {}, {}, {}},
    {"off during, on after",
     {AudioOn, CameraOn, NameCamera},
     {AudioOff, CameraOff},
     {},
     {AudioOn, CameraOn}},
    {"off during, on while switching back",
     {AudioOn, CameraOn, NameCamera},
     {AudioOff, CameraOff},
     {AudioOn, CameraOn},
     {}},
    {"off during, on during",
     {AudioOn, CameraOn, NameCamera},
     {AudioOff, CameraOff, AudioOn, CameraOn},
     {},
     {}},
    {"off during", {AudioOn, CameraOn, NameCamera}, {AudioOff, CameraOff}, {}, {}},
    {"off while switching back", {AudioOn, CameraOn, NameCamera}, {}, {AudioOff, CameraOff}, {}},
    {"first on during", {NameCamera}, {AudioOn, CameraOn}, {}, {}},
    {"first on while switching back", {NameCamera}, {}, {AudioOn, CameraOn}, {}},
    {"named during", {AudioOn, CameraOn}, {NameCamera}, {}, {}},
    {"named while switching back", {AudioOn, CameraOn}, {}, {NameCamera}, {}},
    {"named during, camera off after", {AudioOn, CameraOn}, {NameCamera}, {}, {CameraOff}},
    {"removed during", {AudioOn, CameraOn, NameCamera}, {Unname}, {}, {}},
    {"removed and named again during",
     {AudioOn, CameraOn, NameCamera},
     {Unname, NameCamera},
     {},
     {}},
    {"named during, removed after", {CameraOn}, {NameCamera, AudioOn}, {}, {Unname}},
    {"screen share, nothing changed", {AudioOn, ScreenOn, NameScreen}, {}, {}, {}},
    {"screen share named during", {ScreenOn}, {NameScreen}, {}, {}},
    {"screen off during, on after", {ScreenOn, NameScreen}, {ScreenOff}, {}, {ScreenOn}},
};

class GroupSwitchBackTest : public ::testing::Test {
protected:
    void SetUp() override {
        connection->open();
        joined = server.join(connection->get_join_payload(),
                             {kServerTone, GroupServer::Video{160, 120}, 0});
        ASSERT_TRUE(joined.source.audioSsrc);
        ASSERT_FALSE(joined.source.videoGroups.empty());
        audioSsrc = *joined.source.audioSsrc;
        cameraGroups = joined.source.videoGroups;
        videoSsrc = cameraGroups[0].ssrcs[0];
        // A screen share is sent as two layers; the server sends the first.
        screenGroups = {{"SIM", {videoSsrc, videoSsrc == 7 ? 9u : 7u}}};
        screenGroups.insert(screenGroups.end(), cameraGroups.begin(), cameraGroups.end());

        hearing = std::make_shared<Hearing>(std::map<uint32_t, double>{{audioSsrc, kServerTone}});
        audioSink = std::make_shared<wrtc::interfaces::media::RemoteAudioSink>(
            [recorder = hearing](const auto& batch) { recorder->add(batch); });
        cameraSink = seeing.sink(false);
        screenSink = seeing.sink(true);
        connection->add_incoming_audio_track(audioSink);
        connection->add_incoming_video_track(cameraSink, false);
        connection->add_incoming_video_track(screenSink, true);
    }
    void TearDown() override { connection->close(); }

    void apply(Step step) {
        switch (step) {
            case AudioOn:
                connection->enable_audio_incoming(true);
                break;
            case AudioOff:
                connection->enable_audio_incoming(false);
                break;
            case CameraOn:
                connection->enable_video_incoming(true, false);
                break;
            case CameraOff:
                connection->enable_video_incoming(false, false);
                break;
            case ScreenOn:
                connection->enable_video_incoming(true, true);
                break;
            case ScreenOff:
                connection->enable_video_incoming(false, true);
                break;
            case NameCamera:
                connection->add_incoming_video(5, endpoint(), cameraGroups);
                break;
            case NameScreen:
                connection->add_incoming_video(5, endpoint(), screenGroups);
                break;
            case Unname:
                connection->remove_incoming_video(endpoint());
                break;
        }
        wanted.apply(step);
    }
    void apply(const std::vector<Step>& steps) {
        for (Step step : steps) apply(step);
    }
    std::string endpoint() const { return joined.source.videoEndpoint; }

    // The participant is heard and seen as `wanted` says; what is not wanted finds no channel.
    void expect_wanted(const std::string& when) {
        SCOPED_TRACE(when);
        const int64_t heard = hearing->heard(audioSsrc);
        const int unclaimedAudio = unclaimed.count(audioSsrc);
        const int unclaimedVideo = unclaimed.count(videoSsrc);
        if (wanted.audio) {
            EXPECT_TRUE(hearing->wait([&](const auto& count) {
                return count(audioSsrc) >= heard + kHeardFrames;
            })) << "not heard: "
                << hearing->describe();
        } else {
            EXPECT_GE(unclaimed.wait(audioSsrc, unclaimedAudio + kUnclaimedPackets),
                      unclaimedAudio + kUnclaimedPackets)
                << "the audio, not wanted, still has a channel";
        }
        if (wanted.seen()) {
            const bool screen = *wanted.namedAsScreen;
            const int64_t seen = seeing.frames(screen, videoSsrc);
            EXPECT_TRUE(seeing.wait(screen, videoSsrc, seen + kSeenFrames))
                << "not seen on the " << (screen ? "screen" : "camera") << ": "
                << seeing.frames(screen, videoSsrc) - seen << " new pictures";
        } else {
            EXPECT_GE(unclaimed.wait(videoSsrc, unclaimedVideo + kUnclaimedPackets),
                      unclaimedVideo + kUnclaimedPackets)
                << "the video, not wanted, still has a channel";
        }
        EXPECT_EQ(second_channels(), secondChannelsBefore) << "an SSRC got a second channel";
        secondChannelsBefore = second_channels();
    }

    size_t second_channels() const {
        const auto lines = warnings.lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const auto& l) {
            return l.text.find(kSecondChannel) != std::string::npos;
        }));
    }

    GroupServer server;
    std::shared_ptr<wrtc::interfaces::GroupConnection> connection =
        std::make_shared<wrtc::interfaces::GroupConnection>(false, false);
    GroupServer::Joined joined;
    uint32_t audioSsrc = 0;
    uint32_t videoSsrc = 0;
    std::vector<wrtc::models::SsrcGroup> cameraGroups;
    std::vector<wrtc::models::SsrcGroup> screenGroups;
    std::shared_ptr<Hearing> hearing;
    Seeing seeing;
    std::shared_ptr<wrtc::interfaces::media::RemoteAudioSink> audioSink;
    std::shared_ptr<wrtc::interfaces::media::RemoteVideoSink> cameraSink;
    std::shared_ptr<wrtc::interfaces::media::RemoteVideoSink> screenSink;
    Wanted wanted;
    size_t secondChannelsBefore = 0;
    // The network thread logs every packet no channel takes.
    SsrcLines unclaimed{"No sink for the RTP packet with SSRC ", webrtc::LS_VERBOSE};
    webrtc::LogCapture warnings{webrtc::LS_WARNING};
};

TEST_F(GroupSwitchBackTest, TheChannelsAfterABroadcastAreWhatIsWantedWhateverChangedMeanwhile) {
    apply_answer(*connection, joined.answer);
    server.wait_for(joined.conn, [](const GroupServer::Stats& s) { return s.dtls == "connected"; });
    // Every row is run, each from its own state, so that a failure shows every order that fails.
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.name);
        // From nothing wanted, the row's state while RTC carries the call.
        apply({Unname, AudioOff, CameraOff, ScreenOff});
        apply(row.before);
        expect_wanted("before the broadcast");

        connection->set_connection_mode(wrtc::ConnectionMode::Stream);
        connection->connect_media_stream();
        apply(row.during);
        apply_answer(*connection, joined.answer, [&] { apply(row.switching); });
        apply(row.after);
        expect_wanted("back in RTC");
    }
}

// A call that starts as a broadcast: what it wants meanwhile holds once it switches to RTC.
TEST_F(GroupSwitchBackTest, WhatIsWantedDuringABroadcastTheCallStartedWithHoldsOnceInRtc) {
    connection->set_connection_mode(wrtc::ConnectionMode::Stream);
    connection->connect_media_stream();
    apply({AudioOn, CameraOn, NameCamera});
    apply_answer(*connection, joined.answer);
    expect_wanted("switched to RTC");
}

}  // namespace
}  // namespace sonorix::testing
