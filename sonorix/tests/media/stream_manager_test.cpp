// The stream manager over a fake connection, with real file and command readers and writers
// underneath: configuration and its reasons, the controls, queries and state events, the frame
// paths, and its behaviour under concurrent use.
#include "media/stream_manager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <wrtc/utils/safe_thread.hpp>

#include "exceptions/exceptions.hpp"
#include "io_test_support.hpp"
#include "kit/base/fake_clock.h"
#include "kit/capture/desktop_capturer.h"
#include "kit/video/i420_buffer.h"
#include "media/devices/device_metadata.hpp"
#include "media_test_support.hpp"

namespace sonorix::media {
namespace {

using Mode = StreamManager::Mode;
using Device = StreamManager::Device;
using Type = StreamManager::Type;
using Status = StreamManager::Status;
using testing::FakeConnection;
using testing::FakePacingClock;
using testing::KitAudioSink;
using testing::KitVideoSink;
using testing::lines_with;
using testing::Waitable;

// Frames in these tests last 10 ms. At 48 kHz that is 480 samples, and with 2 channels of 2 bytes
// each a frame has 480 * 2 * 2 = 1920 bytes.
constexpr uint64_t kStereo48kFrame = 1920;
// The same 10 ms with one channel: 480 * 1 * 2 = 960 bytes.
constexpr uint64_t kMono48kFrame = 960;

// Descriptions are kept open by default, so applying an equal one again leaves a running reader or
// writer in place. Tests that want a restart on each application pass false.
AudioDescription audio(MediaSource source, const std::string& input, uint32_t rate = 48000,
                       uint8_t channels = 2, bool keepOpen = true) {
    return AudioDescription(source, input, rate, channels, keepOpen);
}

VideoDescription video(MediaSource source, const std::string& input, int16_t width, int16_t height,
                       uint8_t fps, bool keepOpen = true) {
    return VideoDescription(source, input, width, height, fps, keepOpen);
}

const AudioDescription kExternalAudio = audio(MediaSource::EXTERNAL, "");
// The size fixes what a pushed frame must hold: 1280 * 720 bytes of luma plus half as much chroma
// give the 1382400 bytes used further down.
const VideoDescription kExternalVideo = video(MediaSource::EXTERNAL, "", 1280, 720, 30);

// The four places of a MediaDescription are microphone, speaker, camera and screen, in that order,
// and std::nullopt leaves a device undescribed.
MediaDescription only_microphone(const AudioDescription& microphone) {
    return MediaDescription(microphone, std::nullopt, std::nullopt, std::nullopt);
}

MediaDescription only_camera(const VideoDescription& camera) {
    return MediaDescription(std::nullopt, std::nullopt, camera, std::nullopt);
}

// What the stream manager reports through its three events.
class Events : public Waitable {
public:
    // Besides which stream ended, this records the thread the event came on and whether the
    // manager had already dropped the capture device by then. Both can only be observed inside the
    // callback.
    struct StreamEnd {
        Type type;
        Device device;
        bool onUpdateThread;
        bool deviceGone;
    };
    struct Frames {
        Mode mode;
        Device device;
        std::vector<wrtc::models::Frame> frames;
    };

    // The callbacks keep this object, the manager and the update thread by reference, so these
    // must outlive the last event. Attaching a second Events to the same manager also starts the
    // state comparison afresh.
    void attach(StreamManager& manager, wrtc::utils::SafeThread& update) {
        manager.on_stream_end([this, &manager, &update](Type type, Device device) {
            // Asked before update_ is entered, so the manager is not called from within the change
            // to this object's own records.
            const bool gone = !manager.has_device(Mode::CAPTURE, device);
            update_([&] { ends_.push_back({type, device, update.IsCurrent(), gone}); });
        });
        manager.on_upgrade([this, &update](MediaState state) {
            update_([&] {
                states_.push_back(state);
                // Accumulated with a logical and: a single report from another thread turns the
                // flag false for good.
                statesOnUpdateThread_ = statesOnUpdateThread_ && update.IsCurrent();
            });
        });
        manager.on_frames(
            [this](Mode mode, Device device, const std::vector<wrtc::models::Frame>& frames) {
                update_([&] { frames_.push_back({mode, device, frames}); });
            });
    }
    // The getters return copies made under the lock, so a test can walk through a result while
    // other threads go on adding events.
    std::vector<StreamEnd> ends() const {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    std::vector<MediaState> states() const {
        std::lock_guard lock(mutex_);
        return states_;
    }
    bool states_on_update_thread() const {
        std::lock_guard lock(mutex_);
        return statesOnUpdateThread_;
    }
    std::vector<Frames> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    // The count covers the whole life of this object. To wait for one more end, a caller passes
    // the number seen so far plus one. The condition reads ends_ directly, because ends() takes
    // the mutex itself.
    bool wait_for_ends(size_t count) const {
        return wait([&] { return ends_.size() >= count; });
    }

private:
    // In attach the parameter named update hides the inherited function of that name, so the
    // callbacks reach it through this wrapper.
    template <typename Change>
    void update_(Change&& change) {
        update(std::forward<Change>(change));
    }

    std::vector<StreamEnd> ends_;
    std::vector<MediaState> states_;
    // Starts as true, so the answer means something only when at least one state has been
    // reported. Tests check the states themselves as well.
    bool statesOnUpdateThread_ = true;
    std::vector<Frames> frames_;
};

class StreamManagerTest : public ::testing::Test {
protected:
    // The thread is created and started before the manager, which is given a reference to it and
    // posts its events there.
    StreamManagerTest() : update(wrtc::utils::SafeThread::Create()) {
        update->Start();
        manager = make_manager();
    }
    // Close first, then flush: tasks the manager had already posted get to run while the thread,
    // the connection and the directory still exist.
    ~StreamManagerTest() override {
        manager->close();
        flush();
    }

    // The manager must be owned by a shared_ptr, since installing its callbacks fails otherwise.
    // The clock is passed by reference, so a test with its own clock declares it before the
    // manager.
    std::shared_ptr<StreamManager> make_manager(
        const wrtc::utils::PacingClock& clock = wrtc::utils::PacingClock::steady()) {
        return std::make_shared<StreamManager>(*update, clock);
    }
    // Every task posted to the update thread so far has run once this returns.
    void flush() {
        // Tasks run in the order they were posted, so an empty call that blocks returns after
        // those queued before it.
        update->BlockingCall([] {});
    }
    // The manager learns from optimize_sources that the call is up, so the mode has to be set
    // before that call. The fixture's connection is shared by the managers of a test, and its mode
    // stays as it was last set.
    void connect(StreamManager& target) {
        connection.mode = wrtc::ConnectionMode::Rtc;
        target.optimize_sources(&connection);
    }
    // Frame n of the file holds the bytes that numbered_frame(n, frameSize) gives, which lets a
    // test recognise a frame and its place in the stream.
    std::string audio_file(const std::string& name, uint64_t frames, uint64_t frameSize) {
        return dir.write(name, io::testing::numbered_frames(frames, frameSize));
    }
    // Waits, flushing the update thread, until the condition holds.
    bool eventually(const std::function<bool()>& condition) {
        // A condition that never comes true ends in false after the bound instead of hanging the
        // test, so callers put the result in an expectation.
        const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
        while (std::chrono::steady_clock::now() < deadline) {
            flush();
            if (condition()) {
                return true;
            }
            std::this_thread::yield();
        }
        return false;
    }

    // Members are destroyed in reverse order of declaration: the manager goes first and the update
    // thread last, so the thread outlives what refers to it.
    std::unique_ptr<wrtc::utils::SafeThread> update;
    FakeConnection connection;
    io::testing::TempDir dir;
    std::shared_ptr<StreamManager> manager;
};

// Counts the blocks that reach a track, and those that are not one whole frame.
class CountingAudioSink : public webrtc::AudioTrackSinkInterface {
public:
    explicit CountingAudioSink(size_t frameBytes) : frameBytes_(frameBytes) {}
    void OnData(const void*, int bits_per_sample, int, size_t number_of_channels,
                size_t number_of_frames, std::optional<int64_t>) override {
        ++blocks;
        // For 10 ms of 48 kHz mono this is 480 * 1 * (16 / 8) = 960 bytes. A block that was cut
        // short or joined with another gives a different product.
        if (number_of_frames * number_of_channels * (bits_per_sample / 8) != frameBytes_) {
            ++misfits;
        }
    }
    // Atomic because blocks are counted on the thread that delivers them, while the test polls
    // from its own.
    std::atomic<int> blocks{0};
    std::atomic<int> misfits{0};

private:
    const size_t frameBytes_;
};

// The capture also holds unrelated log lines, so comparisons are made on the reconfiguration lines
// alone.
std::vector<std::string> reconfigure_lines(const webrtc::LogCapture& capture) {
    return lines_with(capture, "Reconfiguring ");
}

TEST_F(StreamManagerTest, AModeWithoutDevicesMakesNoReaderAndNoStateCheck) {
    Events events;
    events.attach(*manager, *update);
    manager->set_stream_sources(Mode::CAPTURE, MediaDescription());
    // A track is made for each of the four devices although none is described: the first two come
    // out as audio, the last two as video.
    for (Device device : {Device::MICROPHONE, Device::SPEAKER, Device::CAMERA, Device::SCREEN}) {
        manager->add_track(Mode::CAPTURE, device, &connection);
    }
    const auto tracks = connection.outgoing();
    ASSERT_EQ(tracks.size(), 4u);
    EXPECT_EQ(tracks[0]->kind(), "audio");
    EXPECT_EQ(tracks[1]->kind(), "audio");
    EXPECT_EQ(tracks[2]->kind(), "video");
    EXPECT_EQ(tracks[3]->kind(), "video");
    EXPECT_FALSE(manager->has_readers());
    EXPECT_EQ(manager->status(Mode::CAPTURE), Status::IDLING);
    // State events come through the update thread, so an empty list proves something only once
    // that thread has run what was posted to it.
    flush();
    EXPECT_TRUE(events.states().empty());
}

// The steps run on one manager, and each expectation depends on the step before. Reason 1 appears
// for a new or changed description and for one not kept open, reason 2 when an equal description
// finds no reader, and reason 3 when it finds no writer for received video.
TEST_F(StreamManagerTest, ReconfigurationReasonsAndLogLines) {
    const std::string input = audio_file("in.pcm", 20, kStereo48kFrame);
    const std::string output = dir.path("out.pcm");
    struct Step {
        Mode mode;
        MediaDescription description;
        // An empty list means that applying the description touched nothing. In the expected text,
        // device 0 is the microphone and device 2 the camera.
        std::vector<std::string> lines;
        bool throws;
    };
    const Step steps[] = {
        {Mode::CAPTURE,
         only_microphone(audio(MediaSource::FILE, input)),
         {"Reconfiguring CAPTURE for device 0 reason=1"},
         false},
        // Equal and kept open: the running reader stays.
        {Mode::CAPTURE, only_microphone(audio(MediaSource::FILE, input)), {}, false},
        // Not kept open: restarted at every application.
        {Mode::CAPTURE,
         only_microphone(audio(MediaSource::FILE, input, 48000, 2, false)),
         {"Reconfiguring CAPTURE for device 0 reason=1"},
         false},
        {Mode::CAPTURE,
         only_microphone(audio(MediaSource::FILE, input, 48000, 2, false)),
         {"Reconfiguring CAPTURE for device 0 reason=1"},
         false},
        // A reader that could not be made is tried again.
        {Mode::CAPTURE,
         only_microphone(audio(MediaSource::FILE, dir.path("missing"))),
         {"Reconfiguring CAPTURE for device 0 reason=1"},
         true},
        {Mode::CAPTURE,
         only_microphone(audio(MediaSource::FILE, dir.path("missing"))),
         {"Reconfiguring CAPTURE for device 0 reason=2"},
         true},
        // Received video never has a writer.
        {Mode::PLAYBACK,
         only_camera(video(MediaSource::EXTERNAL, "", 0, 0, 0)),
         {"Reconfiguring PLAYBACK for device 2 reason=1"},
         false},
        {Mode::PLAYBACK,
         only_camera(video(MediaSource::EXTERNAL, "", 0, 0, 0)),
         {"Reconfiguring PLAYBACK for device 2 reason=3"},
         false},
        {Mode::PLAYBACK,
         only_microphone(audio(MediaSource::FILE, output)),
         {"Reconfiguring PLAYBACK for device 0 reason=1"},
         false},
        {Mode::PLAYBACK, only_microphone(audio(MediaSource::FILE, output)), {}, false},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        // A fresh capture in each round keeps the lines of earlier steps out of the comparison.
        webrtc::LogCapture capture(webrtc::LS_INFO);
        bool threw = false;
        try {
            manager->set_stream_sources(steps[i].mode, steps[i].description);
        } catch (const FileError&) {
            // Only a FileError counts as the expected failure; another exception would leave the
            // loop and fail the test. The log line is expected in the failing steps too, so it is
            // written even when making the reader fails.
            threw = true;
        }
        EXPECT_EQ(threw, steps[i].throws) << i;
        EXPECT_EQ(reconfigure_lines(capture), steps[i].lines) << i;
    }
}

TEST_F(StreamManagerTest, CameraAndScreenCannotBeCapturedTogetherWithoutSimulcast) {
    struct Case {
        bool simulcast;
        Mode mode;
        bool refused;
    };
    // The rule concerns capture alone: the same pair is accepted for playback with simulcast off,
    // and for capture once simulcast is on.
    const Case cases[] = {
        {false, Mode::CAPTURE, true},
        {false, Mode::PLAYBACK, false},
        {true, Mode::CAPTURE, false},
    };
    const MediaDescription both(kExternalAudio, std::nullopt, kExternalVideo, kExternalVideo);
    for (const Case& c : cases) {
        // Each case gets its own manager, because the refused case leaves a microphone behind that
        // would otherwise show in the next one.
        auto target = make_manager();
        target->enable_video_simulcast(c.simulcast);
        std::string message;
        try {
            target->set_stream_sources(c.mode, both);
        } catch (const InvalidParams& e) {
            message = e.what();
        }
        // The message stays empty when nothing was thrown, so one comparison covers both the
        // refused and the accepted cases.
        EXPECT_EQ(message, c.refused ? "Cannot mix camera and screen sources" : "");
        // The audio devices are applied before the check.
        EXPECT_TRUE(target->has_device(c.mode, Device::MICROPHONE));
        EXPECT_EQ(target->has_device(c.mode, Device::CAMERA), !c.refused);
        EXPECT_EQ(target->has_device(c.mode, Device::SCREEN), !c.refused);
        target->close();
    }
}

TEST_F(StreamManagerTest, ReceivedVideoCanOnlyGoToTheScript) {
    for (MediaSource source : {MediaSource::FILE, MediaSource::SHELL, MediaSource::DEVICE}) {
        // The inner handler checks the text and throws the exception on, so that the macro around
        // it can check the type as well.
        EXPECT_THROW(
            {
                try {
                    manager->set_stream_sources(Mode::PLAYBACK,
                                                only_camera(video(source, "x", 640, 360, 30)));
                } catch (const InvalidParams& e) {
                    EXPECT_STREQ(e.what(), "Invalid input mode");
                    throw;
                }
            },
            InvalidParams);
    }
    manager->set_stream_sources(Mode::PLAYBACK, only_camera(kExternalVideo));
    EXPECT_TRUE(manager->has_device(Mode::PLAYBACK, Device::CAMERA));
}

TEST_F(StreamManagerTest, ModesAndDevicesOutsideTheirEnumerationsAreRefused) {
    // Gives an empty string when the call goes through, so a refusal that does not happen shows up
    // as a mismatch with the expected message.
    const auto message = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const InvalidParams& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    // The values lie just outside the enumerations or well beyond them: -1 and 2 around the two
    // modes, 4 right after the four devices, and 7.
    const std::pair<std::function<void()>, std::string> cases[] = {
        {[&] { manager->set_stream_sources(static_cast<Mode>(2), MediaDescription()); },
         "Invalid stream mode"},
        {[&] { manager->add_track(static_cast<Mode>(-1), Device::MICROPHONE, &connection); },
         "Invalid stream mode"},
        {[&] { manager->add_track(Mode::CAPTURE, static_cast<Device>(4), &connection); },
         "Invalid device kind"},
        {[&] { manager->send_external_frame(static_cast<Device>(7), {1, 2}, {}); },
         "Invalid device kind"},
    };
    for (const auto& [call, expected] : cases) {
        EXPECT_EQ(message(call), expected);
    }
    // The two refused add_track calls were given this connection. That it has no track shows the
    // arguments were checked before one was added.
    EXPECT_TRUE(connection.outgoing().empty());
}

TEST_F(StreamManagerTest, WithoutASharedOwnerCallbacksCannotBeInstalled) {
    // An object on the stack has no shared_ptr owner, so asking it for a shared pointer to itself
    // throws std::bad_weak_ptr.
    StreamManager unshared(*update);
    EXPECT_THROW(unshared.set_stream_sources(Mode::CAPTURE, only_microphone(kExternalAudio)),
                 std::bad_weak_ptr);
    // The failure must not leave a half-configured device behind.
    EXPECT_FALSE(unshared.has_device(Mode::CAPTURE, Device::MICROPHONE));
}

TEST_F(StreamManagerTest, SizesOutOfRangeAreRefusedBeforeAnythingIsMade) {
    // One audio frame of 1920 bytes is enough even for the accepted 7680x4320 file case: no
    // connection is up here, so the reader is made but plays nothing.
    const std::string input = audio_file("in.pcm", 1, kStereo48kFrame);
    // The cases stand on both sides of the bounds: 7999 Hz is refused and 8000 accepted, 0 and 9
    // channels are refused while 1 and 8 are accepted, a side of 8193 is refused and 8192
    // accepted, and 121 fps is refused where 120 passes.
    struct Case {
        MediaDescription description;
        const char* message;  // nullptr: accepted
    };
    // The joint bound is 8192 * 4320 * 30 = 1061683200 pixels a second. One more row (8192x4321 at
    // 30) or one more frame (31 fps) passes it, as does 7680x4320 at 60 with 1990656000. Accepted
    // are 3840x2160 at 120 with 995328000 and 8192x8192 at 15 with 1006632960.
    const Case cases[] = {
        {only_microphone(audio(MediaSource::FILE, input, 4'000'000'000u)),
         "Invalid audio sample rate or channel count"},
        {only_microphone(audio(MediaSource::FILE, input, 7999)),
         "Invalid audio sample rate or channel count"},
        {only_microphone(audio(MediaSource::FILE, input, 48000, 0)),
         "Invalid audio sample rate or channel count"},
        {only_microphone(audio(MediaSource::FILE, input, 48000, 9)),
         "Invalid audio sample rate or channel count"},
        {only_camera(video(MediaSource::EXTERNAL, "", 8193, 720, 30)),
         "Invalid video resolution or fps"},
        {only_camera(video(MediaSource::EXTERNAL, "", 1280, 32767, 30)),
         "Invalid video resolution or fps"},
        {only_camera(video(MediaSource::EXTERNAL, "", 1280, 720, 121)),
         "Invalid video resolution or fps"},
        // Each value within its bound, but together past 8192 x 4320 pixels 30 times a second,
        // from any source: a file read would hold 1.2 GB at 8192 x 8192 x 120.
        {only_camera(video(MediaSource::FILE, input, 8192, 8192, 120)),
         "Invalid video resolution or fps"},
        {only_camera(video(MediaSource::SHELL, "cat /dev/zero", 8192, 8192, 120)),
         "Invalid video resolution or fps"},
        {only_camera(video(MediaSource::EXTERNAL, "", 8192, 4320, 31)),
         "Invalid video resolution or fps"},
        {only_camera(video(MediaSource::DEVICE, R"({"id":"synthetic"})", 8192, 4321, 30)),
         "Invalid video resolution or fps"},
        {MediaDescription(
             std::nullopt, std::nullopt, std::nullopt,
             video(MediaSource::DESKTOP, R"({"id":0,"display_id":0})", 7680, 4320, 60)),
         "Invalid video resolution or fps"},
        {only_microphone(audio(MediaSource::EXTERNAL, "", 192000, 8)), nullptr},
        {only_microphone(audio(MediaSource::EXTERNAL, "", 8000, 1)), nullptr},
        {only_camera(video(MediaSource::EXTERNAL, "", 8192, 4320, 30)), nullptr},
        {only_camera(video(MediaSource::EXTERNAL, "", 3840, 2160, 120)), nullptr},
        {only_camera(video(MediaSource::EXTERNAL, "", 8192, 8192, 15)), nullptr},
        {only_camera(video(MediaSource::FILE, input, 7680, 4320, 30)), nullptr},
    };
    for (const Case& c : cases) {
        auto target = make_manager();
        std::string message;
        try {
            target->set_stream_sources(Mode::CAPTURE, c.description);
        } catch (const InvalidParams& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.message == nullptr ? "" : c.message);
        // The speaker is left out because no case describes it.
        const bool made = target->has_device(Mode::CAPTURE, Device::MICROPHONE) ||
                          target->has_device(Mode::CAPTURE, Device::CAMERA) ||
                          target->has_device(Mode::CAPTURE, Device::SCREEN);
        // A refused description leaves no device at all, and an accepted one has made its
        // endpoint.
        EXPECT_EQ(made, c.message == nullptr);
        target->close();
    }
}

TEST_F(StreamManagerTest, ControlsReturnWhetherAnythingChanged) {
    // With no device configured there is nothing to pause or resume, so both report that nothing
    // changed.
    EXPECT_FALSE(manager->pause());
    EXPECT_FALSE(manager->resume());

    // The microphone reads a file because pausing needs a reader to act on; an external source has
    // none, since its frames are pushed in by the caller.
    manager->set_stream_sources(
        Mode::CAPTURE,
        MediaDescription(audio(MediaSource::FILE, audio_file("in.pcm", 5, kStereo48kFrame)),
                         std::nullopt, kExternalVideo, std::nullopt));
    manager->add_track(Mode::CAPTURE, Device::CAMERA, &connection);
    EXPECT_FALSE(manager->mute()) << "camera tracks are never muted";
    manager->add_track(Mode::CAPTURE, Device::MICROPHONE, &connection);
    // The camera track was added first and has index 0, so the microphone's is at index 1.
    const std::string micTrack = connection.outgoing()[1]->id();

    // Each control is called twice in a row. The first call changes something and returns true,
    // the second finds it done and returns false, and the opposite control then starts from that
    // state.
    const std::pair<std::function<bool()>, bool> steps[] = {
        {[&] { return manager->pause(); }, true},  {[&] { return manager->pause(); }, false},
        {[&] { return manager->resume(); }, true}, {[&] { return manager->resume(); }, false},
        {[&] { return manager->mute(); }, true},   {[&] { return manager->mute(); }, false},
        {[&] { return manager->unmute(); }, true}, {[&] { return manager->unmute(); }, false},
    };
    for (size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(steps[i].first(), steps[i].second) << i;
    }
    // The connection's switch runs every time, also when nothing changes.
    EXPECT_EQ(connection.switches(),
              (std::vector<std::pair<std::string, bool>>{
                  {micTrack, false}, {micTrack, false}, {micTrack, true}, {micTrack, true}}));
}

TEST_F(StreamManagerTest, StatusAndStateTable) {
    const std::string input = audio_file("in.pcm", 5, kStereo48kFrame);
    // The steps build on each other with one manager and one connection, so a row describes the
    // result of its own action on top of those above it.
    struct Step {
        const char* what;
        std::function<void()> act;
        Status capture;
        Status playback;
        MediaState state;  // muted, videoPaused, videoStopped, presentationPaused,
                           // presentationStopped
    };
    const Step steps[] = {
        {"nothing", [] {}, Status::IDLING, Status::IDLING, {false, false, true, false, true}},
        {"external camera",
         [&] { manager->set_stream_sources(Mode::CAPTURE, only_camera(kExternalVideo)); },
         Status::IDLING,
         Status::IDLING,
         {false, false, false, false, true}},
        {"external screen and file microphone, paused before the connection",
         [&] {
             manager->set_stream_sources(
                 Mode::CAPTURE, MediaDescription(audio(MediaSource::FILE, input), std::nullopt,
                                                 kExternalVideo, kExternalVideo));
             // Before a connection the status still reads ACTIVE after this pause and the paused
             // flags stay false. The next step does nothing but connect, and then the status is
             // PAUSED with both flags set.
             manager->pause();
         },
         Status::ACTIVE,
         Status::IDLING,
         {false, false, false, false, false}},
        {"connected",
         [&] { connect(*manager); },
         Status::PAUSED,
         Status::IDLING,
         {false, true, false, true, false}},
        {"resumed",
         [&] { manager->resume(); },
         Status::ACTIVE,
         Status::IDLING,
         {false, false, false, false, false}},
        {"received audio to the script",
         [&] { manager->set_stream_sources(Mode::PLAYBACK, only_microphone(kExternalAudio)); },
         Status::ACTIVE,
         Status::IDLING,
         {false, false, false, false, false}},
        {"received audio to a file",
         [&] {
             // Unlike audio handed to the script, which left playback IDLING in the step before, a
             // file needs a writer, and it is the writer that makes playback ACTIVE.
             manager->set_stream_sources(
                 Mode::PLAYBACK, only_microphone(audio(MediaSource::FILE, dir.path("out.pcm"))));
         },
         Status::ACTIVE,
         Status::ACTIVE,
         {false, false, false, false, false}},
        {"muted",
         [&] {
             // Muting works on audio tracks, so one must exist first. The expected state also has
             // both paused flags set while the status stays ACTIVE: a muted call counts as paused
             // in the flags but its reader goes on.
             manager->add_track(Mode::CAPTURE, Device::MICROPHONE, &connection);
             manager->mute();
         },
         Status::ACTIVE,
         Status::ACTIVE,
         {true, true, false, true, false}},
        {"no screen",
         [&] {
             // Leaving out the screen flips presentationStopped alone. The camera, the file
             // microphone and the muted track stay as they were.
             manager->set_stream_sources(
                 Mode::CAPTURE, MediaDescription(audio(MediaSource::FILE, input), std::nullopt,
                                                 kExternalVideo, std::nullopt));
         },
         Status::ACTIVE,
         Status::ACTIVE,
         {true, true, false, true, true}},
    };
    for (const Step& step : steps) {
        step.act();
        EXPECT_EQ(manager->status(Mode::CAPTURE), step.capture) << step.what;
        EXPECT_EQ(manager->status(Mode::PLAYBACK), step.playback) << step.what;
        EXPECT_EQ(manager->get_state(), step.state) << step.what;
    }
    EXPECT_TRUE(manager->has_device(Mode::CAPTURE, Device::CAMERA));
    EXPECT_TRUE(manager->has_device(Mode::PLAYBACK, Device::MICROPHONE));
    EXPECT_FALSE(manager->has_device(Mode::PLAYBACK, Device::CAMERA));
}

TEST_F(StreamManagerTest, AWriterThatStoppedShowsAsIdling) {
    // The command exits at once: the first write fails and the writer stops.
    manager->set_stream_sources(Mode::PLAYBACK, only_microphone(audio(MediaSource::SHELL, "true")));
    // No received audio is sent in this test, so the write that fails is one the writer makes by
    // itself once it has been started.
    connect(*manager);
    manager->start();
    // The failure happens on the writer's side at its own time, so the status has to be polled.
    EXPECT_TRUE(eventually([&] { return manager->status(Mode::PLAYBACK) == Status::IDLING; }));
    // A stopped writer is dropped, so the device counts as absent although its description has not
    // been taken back.
    EXPECT_FALSE(manager->has_device(Mode::PLAYBACK, Device::MICROPHONE));
    // Applying the description again makes a new writer.
    manager->set_stream_sources(Mode::PLAYBACK,
                                only_microphone(audio(MediaSource::SHELL, "cat >/dev/null")));
    EXPECT_EQ(manager->status(Mode::PLAYBACK), Status::ACTIVE);
}

std::unique_ptr<wrtc::models::AudioFrame> remote_frame(uint32_t ssrc,
                                                       const std::vector<int16_t>& samples) {
    auto frame = std::make_unique<wrtc::models::AudioFrame>(ssrc);
    // The frame points into the caller's vector and does not own the samples, so the vector must
    // live until the frame has been delivered.
    frame->data = samples.data();
    // The size is in bytes, two for each sample: 480 samples give 960.
    frame->size = samples.size() * 2;
    frame->sampleRate = 48000;
    frame->channels = 1;
    return frame;
}

TEST_F(StreamManagerTest, TimeIsTheMeanOfTheSinksThatPassedMedia) {
    manager->set_stream_sources(
        Mode::PLAYBACK,
        MediaDescription(audio(MediaSource::EXTERNAL, "", 48000, 1),
                         audio(MediaSource::EXTERNAL, "", 48000, 1), std::nullopt, std::nullopt));
    manager->add_track(Mode::PLAYBACK, Device::MICROPHONE, &connection);
    const std::vector<int16_t> samples(480, 1);
    // 250 frames of 10 ms make 2.5 s, which counts as 2 whole seconds. Had the idle speaker been
    // counted, the mean would be (2 + 0) / 2 = 1.
    for (int i = 0; i < 250; ++i) {
        connection.audio_sink()->send_data(remote_frame(1, samples));
    }
    // The speaker's receiver passed nothing and does not count.
    EXPECT_EQ(manager->time(Mode::PLAYBACK), 2u);

    manager->set_stream_sources(Mode::CAPTURE, MediaDescription(kExternalAudio, std::nullopt,
                                                                kExternalVideo, std::nullopt));
    const std::vector<uint8_t> frame(kStereo48kFrame);
    const std::vector<uint8_t> picture(1'382'400);
    // 350 frames of 10 ms make 3.5 s, so the microphone stands at 3 whole seconds.
    for (int i = 0; i < 350; ++i) {
        manager->send_external_frame(Device::MICROPHONE, frame, {});
    }
    // A picture at 30 fps counts as 33.333 ms, so 90 of them make 2999.97 ms, just short of three
    // seconds, and the camera stands at 2. The mean of 3 and 2 is cut to 2.
    for (int i = 0; i < 90; ++i) {
        manager->send_external_frame(Device::CAMERA, picture, {});
    }
    EXPECT_EQ(manager->time(Mode::CAPTURE), 2u);  // (3 + 2) / 2
    // Media passed in one direction leaves the time of the other as it was.
    EXPECT_EQ(manager->time(Mode::PLAYBACK), 2u);
}

TEST_F(StreamManagerTest, StateEventsHaveABaselineAndReportOnlyChanges) {
    Events events;
    events.attach(*manager, *update);
    manager->set_stream_sources(Mode::CAPTURE, only_camera(kExternalVideo));
    // The microphone track is there for mute() to act on later; no microphone source is described.
    manager->add_track(Mode::CAPTURE, Device::MICROPHONE, &connection);
    flush();
    EXPECT_TRUE(events.states().empty()) << "no check before the connection has a mode";

    connect(*manager);
    flush();
    EXPECT_TRUE(events.states().empty()) << "the first state is recorded, not reported";

    // Both states have videoStopped false because a camera is described, and presentationStopped
    // true because no screen is.
    const MediaState muted{true, true, false, true, true};
    const MediaState unmuted{false, false, false, false, true};
    EXPECT_TRUE(manager->mute());
    // A repeated mute changes nothing, so the list checked below still holds one entry.
    EXPECT_FALSE(manager->mute());
    flush();
    EXPECT_EQ(events.states(), std::vector<MediaState>{muted});
    EXPECT_TRUE(manager->unmute());
    manager->set_stream_sources(Mode::CAPTURE, only_camera(kExternalVideo));  // unchanged
    flush();
    EXPECT_EQ(events.states(), (std::vector<MediaState>{muted, unmuted}));

    // A new listener resets the baseline: the next check reports even an unchanged state.
    Events second;
    second.attach(*manager, *update);
    manager->set_stream_sources(Mode::CAPTURE, only_camera(kExternalVideo));
    flush();
    EXPECT_EQ(second.states(), std::vector<MediaState>{unmuted});

    // Rapid changes: checks run in order on the update thread; each reports the state it finds,
    // and only when it differs from the last one reported.
    for (int i = 0; i < 20; ++i) {
        // How many of these changes are reported depends on when the update thread gets to its
        // checks: one that runs after the following unmute finds the old state again and reports
        // nothing.
        manager->mute();
        manager->unmute();
    }
    // Ending on mute fixes the last result: the check that follows it finds the muted state,
    // whatever the earlier ones happened to see.
    manager->mute();
    flush();
    const auto states = second.states();
    // Neighbouring entries must differ, which holds for any timing; the number of entries is left
    // unchecked.
    for (size_t i = 1; i < states.size(); ++i) {
        EXPECT_NE(states[i], states[i - 1]) << i;
    }
    EXPECT_EQ(states.back(), muted);
    EXPECT_TRUE(second.states_on_update_thread());
}

TEST_F(StreamManagerTest, ExternalFramesNeedAnExternalSourceAndTheExactSize) {
    // Pushes a frame filled with the byte 9 and gives back the error text, or an empty string when
    // the frame was taken or silently dropped.
    const auto refused = [&](Device device, size_t bytes, wrtc::models::FrameData data) {
        try {
            manager->send_external_frame(device, std::vector<uint8_t>(bytes, 9), data);
        } catch (const InvalidParams& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(refused(Device::CAMERA, 1'382'400, {}), "External source not initialized");

    manager->set_stream_sources(Mode::CAPTURE, MediaDescription(kExternalAudio, std::nullopt,
                                                                kExternalVideo, std::nullopt));
    manager->add_track(Mode::CAPTURE, Device::MICROPHONE, &connection);
    manager->add_track(Mode::CAPTURE, Device::CAMERA, &connection);
    KitAudioSink audioSink;
    KitVideoSink videoSink;
    // The index runs over audio and video tracks together, in the order they were added: the
    // microphone is 0 and the camera 1.
    connection.audio_track(0)->AddSink(&audioSink);
    connection.video_track(1)->AddOrUpdateSink(&videoSink, {});

    const wrtc::models::FrameData none;
    // A frame may bring its own size, which then replaces the described one: 320 * 240 * 3 / 2 =
    // 115200 bytes instead of 1382400.
    const wrtc::models::FrameData small(1234, webrtc::kVideoRotation_90, 320, 240);
    const auto sized = [](uint16_t width, uint16_t height) {
        return wrtc::models::FrameData(0, webrtc::kVideoRotation_0, width, height);
    };
    // The two counts are running totals, so a refused or dropped frame shows as a row whose totals
    // equal those of the row before.
    struct Case {
        Device device;
        size_t bytes;
        wrtc::models::FrameData data;
        std::string error;
        int audioBlocks;
        int videoFrames;
    };
    // For odd sides the chroma planes are rounded up: 17x17 needs 17 * 17 + 2 * 9 * 9 = 451 bytes.
    // The refused sizes come with matching byte counts, so it is the side check that stops them.
    // For the microphone the width and height are ignored and 1920 bytes are expected.
    const Case cases[] = {
        {Device::CAMERA, 1'382'400, none, "", 0, 1},
        {Device::CAMERA, 1'000'000, none,
         "External frame of 1000000 bytes does not match the 1382400 bytes of one frame", 0, 1},
        {Device::CAMERA, 0, none, "", 0, 1},  // dropped: nothing to show
        // Sides no encoder sends whole, or beyond what a description may ask for; an odd one
        // within them is taken.
        {Device::CAMERA, 6, sized(2, 2),
         "External video frame of 2x2 pixels: each side must be from 16 to 8192 pixels", 0, 1},
        {Device::CAMERA, 8193 * 16 + 2 * 4097 * 8, sized(8193, 16),
         "External video frame of 8193x16 pixels: each side must be from 16 to 8192 pixels", 0, 1},
        {Device::CAMERA, 17 * 17 + 2 * 9 * 9, sized(17, 17), "", 0, 2},
        {Device::CAMERA, 115'200, small, "", 0, 3},
        {Device::MICROPHONE, kStereo48kFrame, small, "", 1, 3},
        {Device::MICROPHONE, 1000, none,
         "External frame of 1000 bytes does not match the 1920 bytes of one frame", 1, 3},
        {Device::SCREEN, 1'382'400, none, "External source not initialized", 1, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(refused(c.device, c.bytes, c.data), c.error) << c.bytes;
        EXPECT_EQ(audioSink.blocks(), c.audioBlocks) << c.bytes;
        EXPECT_EQ(videoSink.frames(), c.videoFrames) << c.bytes;
    }
    EXPECT_EQ(videoSink.last().width(), 320);
    EXPECT_EQ(videoSink.last().rotation(), webrtc::kVideoRotation_90);
    // The stamp given with the accepted audio frame travels with it to the track, although its
    // picture size had no meaning there.
    EXPECT_EQ(audioSink.last().captureMs, std::optional<int64_t>(1234));
    EXPECT_EQ(audioSink.last().bytes, std::vector<uint8_t>(kStereo48kFrame, 9));

    // Another source for the camera: the script may no longer push its frames.
    manager->set_stream_sources(
        Mode::CAPTURE,
        only_camera(video(MediaSource::FILE, dir.write("video.yuv", std::vector<uint8_t>(115'200)),
                          320, 240, 30)));
    // The byte count fits the new 320x240 description exactly, so the refusal comes from the kind
    // of source and not from the size.
    EXPECT_EQ(refused(Device::CAMERA, 115'200, none), "External source not initialized");
}

// A camera described without a size takes its size from each frame: a frame that gives none
// has no picture to send, and is refused like any other size no encoder sends whole.
TEST_F(StreamManagerTest, PushedPicturesWithoutAnySizeAreRefused) {
    manager->set_stream_sources(Mode::CAPTURE,
                                only_camera(video(MediaSource::EXTERNAL, "", 0, 0, 30)));
    manager->add_track(Mode::CAPTURE, Device::CAMERA, &connection);
    KitVideoSink videoSink;
    connection.video_track(0)->AddOrUpdateSink(&videoSink, {});
    const auto sized = [](uint16_t width, uint16_t height) {
        return wrtc::models::FrameData(0, webrtc::kVideoRotation_0, width, height);
    };
    const std::string noSize =
        "External video frame of 0x0 pixels: each side must be from 16 to 8192 pixels";
    // 384 bytes would be a whole 16x16 picture, 1 byte and 1 MiB would not. The same message in
    // all three cases shows that the sides are checked whatever the length of the data.
    for (const size_t bytes : {size_t{1}, size_t{384}, size_t{1} << 20}) {
        EXPECT_THROW(
            {
                try {
                    manager->send_external_frame(Device::CAMERA, std::vector<uint8_t>(bytes, 9),
                                                 sized(0, 0));
                } catch (const InvalidParams& e) {
                    EXPECT_EQ(e.what(), noSize) << bytes;
                    throw;
                }
            },
            InvalidParams);
    }
    // Nothing to show: ignored, as with any description.
    manager->send_external_frame(Device::CAMERA, {}, sized(0, 0));
    EXPECT_EQ(videoSink.frames(), 0);
    // A frame that gives its own size is taken.
    manager->send_external_frame(Device::CAMERA, std::vector<uint8_t>(384, 9), sized(16, 16));
    // 16 is the smallest side accepted, and 16 * 16 * 3 / 2 = 384 bytes is such a picture exactly.
    EXPECT_EQ(videoSink.frames(), 1);
}

TEST_F(StreamManagerTest, ReceivedAudioGoesToTheScriptOrToTheWriter) {
    Events events;
    events.attach(*manager, *update);
    manager->set_stream_sources(Mode::PLAYBACK,
                                only_microphone(audio(MediaSource::EXTERNAL, "", 48000, 1)));
    manager->add_track(Mode::PLAYBACK, Device::MICROPHONE, &connection);
    // This one sink is used through the three configurations below: where received audio goes is
    // decided by the current description and not when the track is added.
    const auto sink = connection.audio_sink();
    ASSERT_NE(sink, nullptr);
    // With two sources announced, a batch is complete once both have delivered. That is why the
    // two sends below cause one event.
    sink->update_audio_source_count(2);
    const std::vector<int16_t> seventy(480, 70);
    const std::vector<int16_t> thirty(480, 30);
    sink->send_data(remote_frame(7, seventy));
    sink->send_data(remote_frame(3, thirty));

    auto frames = events.frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].mode, Mode::PLAYBACK);
    EXPECT_EQ(frames[0].device, Device::MICROPHONE);
    ASSERT_EQ(frames[0].frames.size(), 2u);
    // The frames of a batch are ordered by ssrc and not by arrival: 7 was sent first but comes
    // second.
    EXPECT_EQ(frames[0].frames[0].ssrc, 3);
    EXPECT_EQ(frames[0].frames[1].ssrc, 7);
    EXPECT_EQ(frames[0].frames[0].data.size(), kMono48kFrame);
    // The first byte is the low half of a little-endian 16-bit sample, and 70 fits into it.
    EXPECT_EQ(frames[0].frames[1].data[0], 70);
    EXPECT_EQ(frames[0].frames[1].frameData, wrtc::models::FrameData());

    // No longer described: batches give an empty list.
    manager->set_stream_sources(Mode::PLAYBACK, MediaDescription());
    // The sink still gathers a batch and the event still fires, so the total rises to 2, but its
    // list has no frames.
    sink->send_data(remote_frame(7, seventy));
    sink->send_data(remote_frame(3, thirty));
    frames = events.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_TRUE(frames[1].frames.empty());

    // To a file: the two sources are mixed (their mean) into the writer's output.
    const std::string output = dir.path("out.pcm");
    manager->set_stream_sources(Mode::PLAYBACK,
                                only_microphone(audio(MediaSource::FILE, output, 48000, 1)));
    // The writer runs only when the call is up and started, unlike the delivery to the script
    // above, which needed neither.
    connect(*manager);
    manager->start();
    for (int i = 0; i < 5; ++i) {
        sink->send_data(remote_frame(7, seventy));
        sink->send_data(remote_frame(3, thirty));
    }
    // The count is still 2: batches that go to the writer are not reported to the script as well.
    EXPECT_EQ(events.frames().size(), 2u);
    // The mean of 70 and 30 is 50, so a mixed frame is 480 samples of 50, or 960 bytes, copied in
    // memory order to compare with the file.
    const std::vector<uint8_t> mixed = [] {
        std::vector<uint8_t> bytes(kMono48kFrame);
        const std::vector<int16_t> fifty(480, 50);
        std::memcpy(bytes.data(), fifty.data(), bytes.size());
        return bytes;
    }();
    // The mixed frame is looked for at any offset, as nothing fixes what the writer puts out
    // before it. Polling is needed because the file is written on another thread.
    EXPECT_TRUE(eventually([&] {
        const auto written = io::testing::read_file(output);
        return std::search(written.begin(), written.end(), mixed.begin(), mixed.end()) !=
               written.end();
    }));
}

webrtc::VideoFrame picture(int width, int height, int64_t timestampUs) {
    return webrtc::VideoFrame::Builder()
        .set_video_frame_buffer(webrtc::I420Buffer::Create(width, height))
        .set_timestamp_us(timestampUs)
        .build();
}

TEST_F(StreamManagerTest, ReceivedVideoReachesTheScriptPerDevice) {
    Events events;
    events.attach(*manager, *update);
    // The camera is described as 0x0, which keeps the received size, while the screen asks for
    // 320x180 and gets its pictures scaled to it.
    manager->set_stream_sources(
        Mode::PLAYBACK,
        MediaDescription(std::nullopt, std::nullopt, video(MediaSource::EXTERNAL, "", 0, 0, 0),
                         video(MediaSource::EXTERNAL, "", 320, 180, 0)));
    manager->add_track(Mode::PLAYBACK, Device::CAMERA, &connection);
    manager->add_track(Mode::PLAYBACK, Device::SCREEN, &connection);
    // The argument selects the device: false is the camera's sink, true the screen's.
    ASSERT_NE(connection.video_sink(false), nullptr);
    ASSERT_NE(connection.video_sink(true), nullptr);
    ASSERT_NE(connection.video_sink(false), connection.video_sink(true));

    connection.video_sink(false)->send_frame(
        11, std::make_unique<webrtc::VideoFrame>(picture(64, 48, 777)));
    connection.video_sink(true)->send_frame(
        12, std::make_unique<webrtc::VideoFrame>(picture(640, 360, 888)));
    const auto frames = events.frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].device, Device::CAMERA);
    EXPECT_EQ(frames[0].frames[0].ssrc, 11);
    // 64 * 48 * 3 / 2 = 4608 bytes: the picture passes at the size it came in.
    EXPECT_EQ(frames[0].frames[0].data.size(), 4608u);
    EXPECT_EQ(frames[0].frames[0].frameData.absoluteCaptureTimestampMs, 777);
    EXPECT_EQ(frames[1].device, Device::SCREEN);
    // The 640x360 picture was scaled to the described size: 320 * 180 * 3 / 2 = 86400 bytes.
    EXPECT_EQ(frames[1].frames[0].data.size(), 86'400u);
    EXPECT_EQ(frames[1].frames[0].frameData.width, 320);

    // Without the description the pictures are dropped.
    manager->set_stream_sources(Mode::PLAYBACK, MediaDescription());
    connection.video_sink(false)->send_frame(
        11, std::make_unique<webrtc::VideoFrame>(picture(64, 48, 999)));
    // The total stays at 2. Unlike audio, where an undescribed device still gives an event with an
    // empty list, video gives no event.
    EXPECT_EQ(events.frames().size(), 2u);
}

TEST_F(StreamManagerTest, TheConnectionIsAskedForWhatHasAnOutput) {
    struct Case {
        MediaDescription description;
        bool audio;
        bool camera;
        bool screen;
    };
    const std::string output = dir.path("out.pcm");
    const Case cases[] = {
        {MediaDescription(), false, false, false},
        // Only the microphone decides.
        {MediaDescription(std::nullopt, audio(MediaSource::FILE, output), std::nullopt,
                          std::nullopt),
         false, false, false},
        {only_microphone(audio(MediaSource::FILE, output)), true, false, false},
        {only_microphone(kExternalAudio), true, false, false},
        {MediaDescription(std::nullopt, std::nullopt, kExternalVideo, std::nullopt), false, true,
         false},
        {MediaDescription(std::nullopt, std::nullopt, std::nullopt, kExternalVideo), false, false,
         true},
    };
    for (const Case& c : cases) {
        manager->set_stream_sources(Mode::PLAYBACK, c.description);
        // Asked again after each description, since this is the call that passes the current
        // wishes on to the connection.
        manager->optimize_sources(&connection);
        const auto wanted = connection.wanted();
        EXPECT_EQ(wanted.at("audio"), c.audio);
        EXPECT_EQ(wanted.at("camera"), c.camera);
        EXPECT_EQ(wanted.at("screen"), c.screen);
    }
}

TEST_F(StreamManagerTest, AScreenSharingConnectionLeavesTheCallsOwnSourcesAlone) {
    Events events;
    events.attach(*manager, *update);
    manager->set_stream_sources(Mode::PLAYBACK, only_microphone(kExternalAudio));
    manager->set_stream_sources(Mode::CAPTURE, MediaDescription());
    // The call itself is connected and started before the second connection appears, so sources
    // applied later have a running call to start in.
    connect(*manager);
    manager->start();
    // Told what is wanted, whether it is new, waits for its answer or is set up.
    FakeConnection screen;
    for (const auto mode : {wrtc::ConnectionMode::None, wrtc::ConnectionMode::Rtc}) {
        // If the manager took the mode of this connection for that of the call, the round with
        // None would keep the source below from starting and no end would arrive.
        screen.mode = mode;
        manager->optimize_sources(&screen, StreamManager::Connection::PRESENTATION);
        EXPECT_TRUE(screen.wanted().at("audio"));
        // A source applied meanwhile starts at once, as the call's connection is up: its file is
        // played to its end.
        const size_t ended = events.ends().size();
        // The second round applies an equal description. It still plays, because the reader of the
        // first round was removed when its file ended.
        manager->set_stream_sources(
            Mode::CAPTURE,
            only_microphone(audio(MediaSource::FILE, audio_file("in.pcm", 5, kStereo48kFrame))));
        ASSERT_TRUE(events.wait_for_ends(ended + 1)) << static_cast<int>(mode);
    }
}

TEST_F(StreamManagerTest, DetachKeepsTheEndpointsAndStartRestoresUnlessPaused) {
    struct Case {
        bool connected;
        bool paused;
        Status afterStart;
    };
    const Case cases[] = {
        {true, false, Status::ACTIVE},
        {true, true, Status::PAUSED},
        // Paused before any connection: not the user's pause of a running call.
        {false, true, Status::ACTIVE},
    };
    // 500 frames of 10 ms last 5 s on the real clock, long enough for the file not to run out
    // while a case is checked.
    const std::string input = audio_file("in.pcm", 500, kStereo48kFrame);
    for (const Case& c : cases) {
        auto target = make_manager();
        target->set_stream_sources(Mode::CAPTURE, only_microphone(audio(MediaSource::FILE, input)));
        target->set_stream_sources(Mode::PLAYBACK,
                                   only_microphone(audio(MediaSource::FILE, dir.path("out.pcm"))));
        target->add_track(Mode::CAPTURE, Device::MICROPHONE, &connection);
        // Set in both directions, because the connection is shared by the cases and the end of
        // each case leaves it connected.
        connection.mode = c.connected ? wrtc::ConnectionMode::Rtc : wrtc::ConnectionMode::None;
        target->optimize_sources(&connection);
        if (c.paused) {
            target->pause();
        }

        // Detaching lets go of the tracks but keeps readers and writers, ready for another
        // connection.
        target->detach();
        EXPECT_FALSE(target->mute()) << "the tracks went with the old connection";
        // While detached, an empty description does not remove an endpoint. The same call further
        // down, made with a connection, does.
        target->set_stream_sources(Mode::CAPTURE, MediaDescription());
        target->set_stream_sources(Mode::PLAYBACK, MediaDescription());
        EXPECT_TRUE(target->has_device(Mode::CAPTURE, Device::MICROPHONE));
        EXPECT_TRUE(target->has_device(Mode::PLAYBACK, Device::MICROPHONE));

        connect(*target);
        EXPECT_EQ(target->status(Mode::CAPTURE), Status::PAUSED) << "disabled while detached";
        // Start enables the reader again unless the user had paused a connected call; only the
        // second case stays PAUSED.
        target->start();
        EXPECT_EQ(target->status(Mode::CAPTURE), c.afterStart);
        // Attached again, absent descriptions remove the endpoints.
        target->set_stream_sources(Mode::CAPTURE, MediaDescription());
        EXPECT_FALSE(target->has_readers());
        target->close();
    }
}

TEST_F(StreamManagerTest, PlaysAFileAndACommandIntoTheTracksAtTheirPace) {
    // Waits on this clock move it forward instead of taking real time, so the times compared below
    // are exact. It is declared before the manager that refers to it.
    FakePacingClock clock;
    auto paced = make_manager(clock);
    Events events;
    events.attach(*paced, *update);

    constexpr uint64_t kAudioFrames = 50;  // 500 ms of 48 kHz stereo
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    // 64 * 48 * 3 / 2 = 4608 bytes, one I420 picture.
    constexpr uint64_t kPictureBytes = kWidth * kHeight * 3 / 2;
    constexpr uint64_t kPictures = 20;  // 666.66 ms at 30 fps
    // A thirtieth of a second cut to whole microseconds. 20 pictures take 20 * 33.333 = 666.66 ms,
    // which makes the video outlast the 500 ms of audio.
    constexpr std::chrono::nanoseconds kPictureTime{33'333'000};
    const std::string audioInput = audio_file("in.pcm", kAudioFrames, kStereo48kFrame);
    const std::string videoInput =
        dir.write("in.yuv", io::testing::numbered_frames(kPictures, kPictureBytes));
    paced->set_stream_sources(
        Mode::CAPTURE,
        MediaDescription(audio(MediaSource::FILE, audioInput), std::nullopt,
                         video(MediaSource::SHELL, "cat '" + videoInput + "'", kWidth, kHeight, 30),
                         std::nullopt));
    paced->add_track(Mode::CAPTURE, Device::MICROPHONE, &connection);
    paced->add_track(Mode::CAPTURE, Device::CAMERA, &connection);
    // The sinks read the same clock and note when each frame arrived.
    KitAudioSink audioSink(&clock);
    KitVideoSink videoSink(&clock);
    connection.audio_track(0)->AddSink(&audioSink);
    connection.video_track(1)->AddOrUpdateSink(&videoSink, {});

    connect(*paced);
    // Taken before the start, so that the first frame cannot come earlier than the reference.
    const auto start = clock.now();
    paced->start();
    ASSERT_TRUE(events.wait_for_ends(2));

    // Every frame, in order, none before its time.
    const auto blocks = audioSink.all();
    ASSERT_EQ(blocks.size(), kAudioFrames);
    // Block n may not arrive before n * 10 ms; the last one, number 49, is due at 490 ms at the
    // earliest.
    for (uint64_t n = 0; n < kAudioFrames; ++n) {
        ASSERT_EQ(blocks[n].bytes, io::testing::numbered_frame(n, kStereo48kFrame)) << n;
        ASSERT_GE(blocks[n].at, start + n * std::chrono::milliseconds(10)) << n;
    }
    const auto pictures = videoSink.all();
    const auto times = videoSink.times();
    ASSERT_EQ(pictures.size(), kPictures);
    for (uint64_t n = 0; n < kPictures; ++n) {
        const auto expected = io::testing::numbered_frame(n, kPictureBytes);
        const auto i420 = pictures[n].video_frame_buffer()->ToI420();
        // The first row of luma, 64 bytes, is compared: enough to tell which numbered picture this
        // is.
        ASSERT_EQ(std::memcmp(i420->DataY(), expected.data(), kWidth), 0) << n;
        ASSERT_GE(times[n], start + n * kPictureTime) << n;
    }
    // Nothing late either: the pace ends with the longer stream's last frame.
    EXPECT_EQ(clock.now() - start, kPictures * kPictureTime);

    // Each end reported once, on the update thread, after its reader was removed.
    flush();
    const auto ends = events.ends();
    ASSERT_EQ(ends.size(), 2u);
    // A set, because the two readers end on their own threads and the order of their reports is
    // not what is tested. The size check above catches a doubled report.
    std::set<std::pair<Type, Device>> ended;
    for (const auto& end : ends) {
        ended.emplace(end.type, end.device);
        EXPECT_TRUE(end.onUpdateThread);
        EXPECT_TRUE(end.deviceGone);
    }
    EXPECT_EQ(ended, (std::set<std::pair<Type, Device>>{{Type::AUDIO, Device::MICROPHONE},
                                                        {Type::VIDEO, Device::CAMERA}}));
    EXPECT_FALSE(paced->has_readers());
    EXPECT_EQ(paced->status(Mode::CAPTURE), Status::IDLING);
    EXPECT_TRUE(paced->get_state().videoStopped);
    // Both times are cut to whole seconds before the mean is taken, so each counts as 0.
    EXPECT_EQ(paced->time(Mode::CAPTURE), 0u);  // 0.5 s and 0.67 s
    paced->close();
}

TEST_F(StreamManagerTest, AResumedReaderKeepsItsPaceInsteadOfCatchingUp) {
    FakePacingClock clock;
    auto paced = make_manager(clock);
    Events events;
    events.attach(*paced, *update);
    constexpr uint64_t kFrames = 300;
    paced->set_stream_sources(
        Mode::CAPTURE,
        only_microphone(
            audio(MediaSource::FILE, audio_file("in.pcm", kFrames, kMono48kFrame), 48000, 1)));
    paced->add_track(Mode::CAPTURE, Device::MICROPHONE, &connection);
    KitAudioSink sent(&clock);
    connection.audio_track(0)->AddSink(&sent);
    connect(*paced);
    // Paused after connecting, so this is a pause of a running call and the start that follows
    // must respect it.
    ASSERT_TRUE(paced->pause());
    paced->start();
    EXPECT_EQ(paced->status(Mode::CAPTURE), Status::PAUSED);

    // Two seconds are 200 frames of 10 ms: the backlog a reader would send in one burst if it
    // measured from the original start.
    clock.advance(std::chrono::seconds(2));
    const auto resumed = clock.now();
    ASSERT_TRUE(paced->resume());
    ASSERT_TRUE(events.wait_for_ends(1));

    // Paced from the resume on: not 200 frames at once to make up for the pause.
    const auto blocks = sent.all();
    // None of the 300 frames is lost to the pause; they are just sent later.
    ASSERT_EQ(blocks.size(), kFrames);
    for (uint64_t n = 0; n < kFrames; ++n) {
        ASSERT_GE(blocks[n].at, resumed + n * std::chrono::milliseconds(10)) << n;
    }
    // The whole file takes exactly 300 * 10 ms = 3 s from the resume, so there is no extra delay
    // either.
    EXPECT_EQ(clock.now() - resumed, kFrames * std::chrono::milliseconds(10));
    paced->close();
}

TEST_F(StreamManagerTest, CloseRacesReceivedMediaAndTheEndOfAReader) {
    FakePacingClock clock;
    // Three frames on a clock that does not really wait end almost at once, so the end of the
    // reader is likely to fall close to the call of close.
    const std::string input = audio_file("in.pcm", 3, kMono48kFrame);
    // The outcome depends on thread timing, so the race is run ten times, each with a new manager.
    for (int round = 0; round < 10; ++round) {
        auto target = make_manager(clock);
        Events events;
        events.attach(*target, *update);
        target->set_stream_sources(Mode::CAPTURE,
                                   only_microphone(audio(MediaSource::FILE, input, 48000, 1)));
        target->set_stream_sources(
            Mode::PLAYBACK,
            MediaDescription(audio(MediaSource::FILE, dir.path("out.pcm"), 48000, 1), std::nullopt,
                             video(MediaSource::EXTERNAL, "", 0, 0, 0), std::nullopt));
        target->add_track(Mode::CAPTURE, Device::MICROPHONE, &connection);
        target->add_track(Mode::PLAYBACK, Device::MICROPHONE, &connection);
        target->add_track(Mode::PLAYBACK, Device::CAMERA, &connection);
        KitAudioSink sent;
        // The connection is shared by the rounds and its outgoing tracks add up, so the track of
        // this round is the last one.
        connection.audio_track(connection.outgoing().size() - 1)->AddSink(&sent);
        // Weak pointers, so that the test does not keep the sinks alive itself. Whether they
        // expire after close is part of what is checked.
        std::weak_ptr<wrtc::interfaces::media::RemoteAudioSink> audioSink = connection.audio_sink();
        std::weak_ptr<wrtc::interfaces::media::RemoteVideoSink> videoSink =
            connection.video_sink(false);

        std::atomic<bool> closed{false};
        std::atomic<bool> stop{false};
        std::atomic<int> delivered{0};
        // Plays the part of the connection's receiving thread. The counter rises once per pass
        // even when a sink is gone, so the waits below still end after close.
        std::thread playout([&] {
            const std::vector<int16_t> samples(480, 5);
            while (!stop) {
                if (auto sink = audioSink.lock()) {
                    sink->send_data(remote_frame(1, samples));
                }
                if (auto sink = videoSink.lock()) {
                    sink->send_frame(2, std::make_unique<webrtc::VideoFrame>(picture(4, 4, 0)));
                }
                ++delivered;
            }
        });
        connect(*target);
        target->start();
        // Ensures that media is really flowing when close is called.
        while (delivered < 5) {
            std::this_thread::yield();
        }
        target->close();
        closed = true;
        // What was on its way when close returned may still land: a delivery the playout thread
        // had begun, an end the update thread was reporting. Nothing begun after close may.
        const int deliveredBeforeClose = delivered;
        // The counter rises at the end of a pass, so once it has moved, the pass that was under
        // way at the reading above is over.
        while (delivered < deliveredBeforeClose + 1) {
            std::this_thread::yield();
        }
        flush();
        const int sentAtClose = sent.blocks();
        const size_t framesAtClose = events.frames().size();
        const size_t endsAtClose = events.ends().size();
        const int deliveredAtClose = delivered;
        // Twenty more passes give the playout thread ample chance to deliver something after
        // close; the counts taken above must not move.
        while (delivered < deliveredAtClose + 20) {
            std::this_thread::yield();
        }
        stop = true;
        playout.join();
        flush();
        EXPECT_EQ(sent.blocks(), sentAtClose);
        EXPECT_EQ(events.frames().size(), framesAtClose);
        EXPECT_EQ(events.ends().size(), endsAtClose);
        // The manager object still exists here, so it is close and not the destructor that let go
        // of the sinks.
        EXPECT_TRUE(audioSink.expired());
        EXPECT_TRUE(videoSink.expired());
        // The sink lives for one round but the track lives on in the shared connection, so it has
        // to be taken off before it is destroyed.
        connection.audio_track(connection.outgoing().size() - 1)->RemoveSink(&sent);
    }
}

TEST_F(StreamManagerTest, ReadersReplacedFromTwoThreadsWhileTheyDeliver) {
    FakePacingClock clock;
    auto target = make_manager(clock);
    // Long enough to keep delivering for the whole test: frames wait for the main mutex while
    // readers are replaced.
    const std::string input = audio_file("in.pcm", 2000, kMono48kFrame);
    // Not kept open, so applying this same description replaces the reader each time.
    const auto description = only_microphone(audio(MediaSource::FILE, input, 48000, 1, false));
    target->add_track(Mode::CAPTURE, Device::MICROPHONE, &connection);
    CountingAudioSink sent(kMono48kFrame);
    connection.audio_track(0)->AddSink(&sent);
    target->set_stream_sources(Mode::CAPTURE, description);
    connect(*target);
    target->start();
    // The race runs under a time bound, so that a deadlock becomes a failed assertion instead of a
    // test that never returns.
    const bool finished = io::testing::returns_within(
        [&] {
            std::thread other([&] {
                for (int i = 0; i < 15; ++i) {
                    target->set_stream_sources(Mode::CAPTURE, description);
                }
            });
            // Pausing waits for a frame in delivery, which may be waiting for the main mutex.
            for (int i = 0; i < 15; ++i) {
                // With the other thread this makes 30 replacements, 15 from each side, while pause
                // works on whichever reader is current.
                target->set_stream_sources(Mode::CAPTURE, description);
                target->pause();
            }
            other.join();
        },
        std::chrono::duration_cast<std::chrono::milliseconds>(testing::kDeadline));
    ASSERT_TRUE(finished) << "configuration deadlocked with a delivering reader";
    // Whether any frame got through during the race depends on scheduling; after it, the last
    // reader must deliver once resumed.
    target->resume();
    // The loop above may have left the last reader paused, so this can succeed only after the
    // resume.
    EXPECT_TRUE(eventually([&] { return sent.blocks > 0; }));
    // Every frame that reached the track is one whole frame of the file.
    EXPECT_EQ(sent.misfits, 0);
    target->close();
    connection.audio_track(0)->RemoveSink(&sent);
}

TEST_F(StreamManagerTest, CaptureTimesOfACameraGoOnAcrossSourcesAndTheirClocks) {
    // The kit's clock stands still unless the test moves it: a file's frames all come within
    // one millisecond of it.
    webrtc::ScopedFakeClock kitClock;
    // A start well above zero, so the expected times are easy to tell from the small stamps of the
    // script's monotonic clock.
    kitClock.SetTime(webrtc::Timestamp::Millis(50'000));
    FakePacingClock pacing;
    auto paced = make_manager(pacing);
    Events events;
    events.attach(*paced, *update);
    constexpr int kSide = 16;
    constexpr uint64_t kPictureBytes = kSide * kSide * 3 / 2;
    const auto external = only_camera(video(MediaSource::EXTERNAL, "", kSide, kSide, 30));
    paced->set_stream_sources(Mode::CAPTURE, external);
    paced->add_track(Mode::CAPTURE, Device::CAMERA, &connection);
    KitVideoSink sent;
    connection.video_track(0)->AddOrUpdateSink(&sent, {});
    connect(*paced);
    paced->start();

    const std::vector<uint8_t> picture(kPictureBytes, 80);
    // Given without a size of its own, so the described 16x16 applies: 384 bytes.
    const auto push = [&](int64_t stamp) {
        paced->send_external_frame(Device::CAMERA, picture,
                                   wrtc::models::FrameData(stamp, webrtc::kVideoRotation_0, 0, 0));
        // The kit's clock moves 33 ms after each push, the same step as the stamps, so source and
        // kit clock run at the same rate.
        kitClock.AdvanceTime(webrtc::TimeDelta::Millis(33));
    };
    // Pushed with wall-clock stamps (Date.now()), then a file, then pushed with the stamps of a
    // monotonic clock that started with the script (performance.now()).
    for (int64_t i = 0; i < 3; ++i) {
        // Three pushes at 50000, 50033 and 50066 of the kit's clock, which then stands at 50099.
        push(1'700'000'000'000 + 33 * i);
    }
    // The file's six pictures are paced by the other clock while the kit's stays at 50099.
    paced->set_stream_sources(
        Mode::CAPTURE,
        only_camera(video(MediaSource::FILE,
                          dir.write("in.yuv", io::testing::numbered_frames(6, kPictureBytes)),
                          kSide, kSide, 30)));
    ASSERT_TRUE(events.wait_for_ends(1));
    // Back to the first description. The stamps now start at 1500, far below the earlier ones, and
    // the times sent must still go on rising.
    paced->set_stream_sources(Mode::CAPTURE, external);
    for (int64_t i = 0; i < 3; ++i) {
        push(1'500 + 33 * i);
    }

    // The file's pictures take 50099 to 50104, one millisecond apart, as the clock stands still.
    // The next push also falls at 50099 and is moved to 50105, right after the last one. The
    // following two are 33 and 66 ms after 50099 by their stamps: 50132 and 50165.
    std::vector<int64_t> times;
    for (const auto& frame : sent.all()) {
        times.push_back(frame.timestamp_us() / 1000);
    }
    // Each source on the kit's clock from its first frame on, no two frames in one millisecond.
    EXPECT_EQ(times, (std::vector<int64_t>{50'000, 50'033, 50'066, 50'099, 50'100, 50'101, 50'102,
                                           50'103, 50'104, 50'105, 50'132, 50'165}));
    paced->close();
}

// A display server that is slow to answer: making a capturer of it, or starting one, waits until
// the test lets it go (or the test's bound has passed).
class SlowDisplay {
public:
    // Where the display blocks: while the capturer is being created, or in its Start call.
    enum class Stage { MAKE, START };

    // The factory is replaced for the whole process and refers to this object, so it must be put
    // back before the object goes away.
    explicit SlowDisplay(Stage stage) : stage_(stage) {
        webrtc::SetDesktopCapturerFactoryForTesting([this](const webrtc::DesktopCaptureOptions&) {
            if (stage_ == Stage::MAKE) {
                hold();
            }
            return std::make_unique<Capturer>(*this);
        });
    }
    // Release comes first, so that a thread still held here can leave.
    ~SlowDisplay() {
        release();
        webrtc::SetDesktopCapturerFactoryForTesting(nullptr);
    }
    // The factory and the capturers hold the address of this object, so a copy would not be the
    // one they wait on.
    SlowDisplay(const SlowDisplay&) = delete;
    SlowDisplay& operator=(const SlowDisplay&) = delete;

    // True once some thread is inside the display, false if none arrives within the bound.
    bool wait_until_holding() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, testing::kDeadline, [&] { return holding_ > 0; });
    }
    // The flag stays set, so a capturer made or started after this is not held.
    void release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    // Captures nothing: every capture fails for now.
    class Capturer : public webrtc::DesktopCapturer {
    public:
        explicit Capturer(SlowDisplay& display) : display_(display) {}
        // Holds before the callback is stored, so the caller's Start call does not return while
        // the display is slow.
        void Start(Callback* callback) override {
            if (display_.stage_ == Stage::START) {
                display_.hold();
            }
            callback_ = callback;
        }
        bool SelectSource(SourceId) override { return true; }
        void CaptureFrame() override {
            callback_->OnCaptureResult(Result::ERROR_TEMPORARY, nullptr);
        }

    private:
        SlowDisplay& display_;
        Callback* callback_ = nullptr;
    };

    // The wait gives up the mutex, which lets wait_until_holding see the count and release set the
    // flag. It is bounded, so a test that fails to release does not hang.
    void hold() {
        std::unique_lock lock(mutex_);
        ++holding_;
        changed_.notify_all();
        changed_.wait_for(lock, testing::kDeadline, [&] { return released_; });
        --holding_;
    }

    const Stage stage_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // A count and not a flag, since more than one thread may be held at once.
    int holding_ = 0;
    bool released_ = false;
};

TEST_F(StreamManagerTest, AScreenSlowToOpenHoldsNoFrameOfAnotherDevice) {
    struct Case {
        const char* name;
        SlowDisplay::Stage stage;
        // The screen was described before the connection was up, so the call's start opens it;
        // the microphone, described after, runs already.
        bool openedByStart;
    };
    const Case cases[] = {
        {"made while the call runs", SlowDisplay::Stage::MAKE, false},
        {"opened while the call runs", SlowDisplay::Stage::START, false},
        {"opened when the call starts", SlowDisplay::Stage::START, true},
    };
    // An endless source of zero bytes, so the microphone cannot run out during a case.
    const auto microphone = audio(MediaSource::SHELL, "cat /dev/zero", 48000, 1);
    const auto screen = video(MediaSource::DESKTOP, devices::screen_metadata(), 640, 480, 5);
    const MediaDescription withScreen(microphone, std::nullopt, std::nullopt, screen);
    for (const Case& c : cases) {
        // Declared before the manager so that it outlives the capturers the manager owns.
        SlowDisplay display(c.stage);
        testing::FakeConnection call;
        auto target = make_manager();
        target->add_track(Mode::CAPTURE, Device::MICROPHONE, &call);
        CountingAudioSink sent(kMono48kFrame);
        call.audio_track(0)->AddSink(&sent);
        call.mode = wrtc::ConnectionMode::Rtc;
        std::thread slow;
        if (c.openedByStart) {
            // Described without a connection, so the screen is not opened yet and this call
            // returns at once.
            target->set_stream_sources(
                Mode::CAPTURE, MediaDescription(std::nullopt, std::nullopt, std::nullopt, screen));
            target->optimize_sources(&call);
            // With the connection up, the microphone added here starts right away, while the
            // screen's equal description is left for start to open.
            target->set_stream_sources(Mode::CAPTURE, withScreen);
            EXPECT_TRUE(eventually([&] { return sent.blocks > 0; })) << c.name;
            // The call is expected to block in the display, so it runs on a thread of its own and
            // the test stays free to watch the microphone.
            slow = std::thread([&] { target->start(); });
        } else {
            target->set_stream_sources(Mode::CAPTURE, only_microphone(microphone));
            target->optimize_sources(&call);
            target->start();
            EXPECT_TRUE(eventually([&] { return sent.blocks > 0; })) << c.name;
            slow = std::thread([&] { target->set_stream_sources(Mode::CAPTURE, withScreen); });
        }
        // Without this the microphone could be measured before the display was entered, and the
        // case would prove nothing.
        EXPECT_TRUE(display.wait_until_holding()) << c.name;
        // The microphone goes on sending while the screen is being opened.
        const int before = sent.blocks;
        // Ten more blocks are 100 ms of sound. As eventually flushes in each round, the update
        // thread must be free too while the screen is opening.
        EXPECT_TRUE(eventually([&] { return sent.blocks >= before + 10; })) << c.name;
        display.release();
        // Joined only after the release, because until then the thread is held in the display.
        slow.join();
        EXPECT_TRUE(target->has_device(Mode::CAPTURE, Device::SCREEN)) << c.name;
        target->close();
        call.audio_track(0)->RemoveSink(&sent);
    }
}

// The threads of this process whose name starts with `prefix`.
int threads_named(const std::string& prefix) {
    int count = 0;
    // Linux lists each thread of the process as a directory here, with its name in the file comm.
    // The kernel cuts names to 15 characters, so a longer prefix would match nothing.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "comm");
        std::string name;
        // A thread may exit between being listed and being read; reading its name then fails and
        // it is not counted.
        if (std::getline(in, name) && name.rfind(prefix, 0) == 0) {
            ++count;
        }
    }
    return count;
}

TEST_F(StreamManagerTest, TheEndOfAReplacedReaderIsNotReported) {
    FakePacingClock clock;
    auto target = make_manager(clock);
    Events events;
    events.attach(*target, *update);
    const std::string shortInput = audio_file("short.pcm", 1, kMono48kFrame);
    // Connected first, so that the reader begins to play as soon as its source is set.
    connect(*target);

    // Hold the update thread, so that the end of the first reader waits there...
    std::mutex gate;
    std::unique_lock held(gate);
    // The task blocks the update thread on the gate, and what is posted later queues up behind it.
    // The flush further down makes sure it has finished before the gate is destroyed.
    update->PostTask([&gate] { std::lock_guard wait(gate); });
    // The wait below takes zero reader threads as the sign that the reader is done, which works
    // only if none are left over beforehand.
    ASSERT_EQ(threads_named("ThreadedReader_"), 0);
    // A file of a single frame, so the reader ends by itself shortly after it starts.
    target->set_stream_sources(Mode::CAPTURE,
                               only_microphone(audio(MediaSource::FILE, shortInput, 48000, 1)));
    // ...until its threads are gone: the last one has reported the end by then.
    const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
    while (threads_named("ThreadedReader_") > 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    // The device gets a new reader, one that does not end, before the end is handled.
    target->set_stream_sources(
        Mode::CAPTURE, only_microphone(audio(MediaSource::SHELL, "exec sleep 60", 48000, 1)));
    // Now the update thread gets to the old reader's end, when the device already belongs to the
    // new one. The end must be dropped, and it must not remove the new reader.
    held.unlock();
    flush();
    EXPECT_TRUE(events.ends().empty());
    EXPECT_TRUE(target->has_device(Mode::CAPTURE, Device::MICROPHONE));
    target->close();
}

TEST_F(StreamManagerTest, ReceivedAudioKeepsAConsistentFormatWhileReconfigured) {
    Events events;
    events.attach(*manager, *update);
    manager->set_stream_sources(Mode::PLAYBACK,
                                only_microphone(audio(MediaSource::EXTERNAL, "", 48000, 1)));
    manager->add_track(Mode::PLAYBACK, Device::MICROPHONE, &connection);
    // Held weakly and locked for each delivery, so the playout thread does not keep the sink alive
    // between batches.
    std::weak_ptr<wrtc::interfaces::media::RemoteAudioSink> weak = connection.audio_sink();
    std::atomic<bool> stop{false};
    std::atomic<int> sent{0};
    std::thread playout([&] {
        const std::vector<int16_t> samples(480, 8);
        while (!stop) {
            if (auto sink = weak.lock()) {
                sink->send_data(remote_frame(1, samples));
            }
            ++sent;
        }
    });
    // Reconfigured while batches arrive: at least 200 times and over at least 200 batches.
    for (int i = 0; i < 200 || sent < 200; ++i) {
        // Even rounds ask for 48 kHz mono, odd ones for 16 kHz stereo. Not keeping them open makes
        // each application take effect anew.
        manager->set_stream_sources(
            Mode::PLAYBACK, only_microphone(audio(MediaSource::EXTERNAL, "", i % 2 ? 16000 : 48000,
                                                  static_cast<uint8_t>(1 + i % 2), false)));
    }
    stop = true;
    playout.join();
    // Each frame has the size of one of the formats: 48 kHz mono or 16 kHz stereo.
    size_t count = 0;
    // Read after the playout thread was joined, so no more batches are being added.
    for (const auto& event : events.frames()) {
        for (const auto& frame : event.frames) {
            // 16 kHz stereo gives 160 * 2 * 2 = 640 bytes for 10 ms. The rate of one format with
            // the channels of the other would give 1920 or 320, so a mixed-up pair cannot pass.
            ASSERT_TRUE(frame.data.size() == kMono48kFrame || frame.data.size() == 640u)
                << frame.data.size();
            ++count;
        }
    }
    // Guards against passing without having looked at a single frame.
    EXPECT_GT(count, 0u);
}

} // namespace
} // namespace sonorix::media
