// A stream manager that captures the screen, stopped or given another screen source while the
// capture thread works: nothing that thread uses may be freed, nor set up for the next reader,
// before it has stopped. Under an Xvfb server of the test's own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <wrtc/utils/safe_thread.hpp>

#include "io_test_support.hpp"
#include "kit/capture/testing/x11_test_display.h"
#include "media/devices/device_metadata.hpp"
#include "media/stream_manager.hpp"
#include "media_test_support.hpp"

namespace sonorix::media {
namespace {

using Mode = StreamManager::Mode;
using Device = StreamManager::Device;

// Whether an Xvfb program is on the PATH; only its absence skips the test.
bool xvfb_installed() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        if (!dir.empty() && access((dir + "/Xvfb").c_str(), X_OK) == 0) {
            return true;
        }
    }
    return false;
}

class ScreenStopTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!xvfb_installed()) {
            GTEST_SKIP() << "Xvfb is not installed";
        }
        display = std::make_unique<webrtc::X11TestDisplay>(1920, 1080);
        ASSERT_TRUE(display->ok()) << display->error();
        if (const char* previous = std::getenv("DISPLAY")) {
            previousDisplay = previous;
        }
        setenv("DISPLAY", display->name().c_str(), 1);
        update->Start();
    }
    void TearDown() override {
        if (previousDisplay) {
            setenv("DISPLAY", previousDisplay->c_str(), 1);
        } else {
            unsetenv("DISPLAY");
        }
        display.reset();
    }

    // A manager that captures the screen at 1280x720 and 120 fps into `sent`, started; `ends`,
    // when given, counts the ends it reports.
    std::shared_ptr<StreamManager> capture_screen(testing::FakeConnection& connection,
                                                  testing::KitVideoSink& sent,
                                                  testing::FakePacingClock& clock,
                                                  std::atomic<int>* ends = nullptr) {
        auto manager = std::make_shared<StreamManager>(*update, clock);
        if (ends != nullptr) {
            manager->on_stream_end([ends](StreamManager::Type, Device) { ++*ends; });
        }
        manager->set_stream_sources(
            Mode::CAPTURE,
            MediaDescription(std::nullopt, std::nullopt, std::nullopt,
                             VideoDescription(MediaSource::DESKTOP, devices::screen_metadata(),
                                              1280, 720, 120)));
        manager->add_track(Mode::CAPTURE, Device::SCREEN, &connection);
        connection.video_track(0)->AddOrUpdateSink(&sent, {});
        connection.mode = wrtc::ConnectionMode::Rtc;
        manager->optimize_sources(&connection);
        manager->start();
        return manager;
    }

    std::unique_ptr<wrtc::utils::SafeThread> update = wrtc::utils::SafeThread::Create();
    std::unique_ptr<webrtc::X11TestDisplay> display;
    std::optional<std::string> previousDisplay;
};

TEST_F(ScreenStopTest, StoppingAScreenThatCapturesFreesNothingItsThreadStillUses) {
    // A clock that never sleeps: the capture thread captures back to back, as it does when the
    // machine cannot keep up with a high rate, so each stop finds a capture in progress.
    testing::FakePacingClock clock;
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        testing::FakeConnection connection;
        testing::KitVideoSink sent;
        const auto manager = capture_screen(connection, sent, clock);
        ASSERT_TRUE(sent.wait_for_frames(2)) << "round " << round;

        manager->close();
        connection.video_track(0)->RemoveSink(&sent);
        const webrtc::VideoFrame last = sent.last();
        EXPECT_EQ(last.width(), 1280) << "round " << round;
        EXPECT_EQ(last.height(), 720) << "round " << round;
        EXPECT_FALSE(manager->has_readers());
    }
    update->BlockingCall([] {});
}

TEST_F(ScreenStopTest, AReaderThatReplacesTheScreenCaptureGetsItsOwnFrameSize) {
    // The screen capture sizes its sink to the pictures it fits; once the screen is described
    // anew, a capture still in progress must not size the sink for the new reader.
    testing::FakePacingClock clock;
    io::testing::TempDir dir;
    constexpr uint64_t kFrames = 4;
    constexpr uint64_t kFrameBytes = 640 * 360 * 3 / 2;
    const std::string file =
        dir.write("in.yuv", io::testing::numbered_frames(kFrames, kFrameBytes));
    constexpr int kRounds = 5;
    for (int round = 0; round < kRounds; ++round) {
        testing::FakeConnection connection;
        testing::KitVideoSink sent;
        std::atomic<int> ends{0};
        const auto manager = capture_screen(connection, sent, clock, &ends);
        ASSERT_TRUE(sent.wait_for_frames(2)) << "round " << round;

        manager->set_stream_sources(
            Mode::CAPTURE,
            MediaDescription(std::nullopt, std::nullopt, std::nullopt,
                             VideoDescription(MediaSource::FILE, file, 640, 360, 30)));
        const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
        while (ends == 0 && std::chrono::steady_clock::now() < deadline) {
            update->BlockingCall([] {});
        }
        ASSERT_EQ(ends, 1) << "round " << round;
        manager->close();
        connection.video_track(0)->RemoveSink(&sent);
        // The screen's pictures, then the file's: every frame of it, at its size.
        const auto frames = sent.all();
        size_t first = 0;
        while (first < frames.size() && frames[first].width() == 1280) {
            ++first;
        }
        ASSERT_EQ(frames.size() - first, kFrames) << "round " << round;
        for (size_t n = first; n < frames.size(); ++n) {
            EXPECT_EQ(frames[n].width(), 640) << "round " << round << " frame " << n;
            EXPECT_EQ(frames[n].height(), 360) << "round " << round << " frame " << n;
        }
    }
    update->BlockingCall([] {});
}

// A display server that stops answering (stopped with SIGSTOP) holds up neither a stop, nor a
// removal of the screen, nor a pause and then a stop, whatever the capture thread is doing at
// that moment: parked (a paused share), pacing between pictures (1 fps), capturing (15 fps as
// the server froze), or not started at all (a screen described before the call connects).
// A paused share is paused at 1 fps, between pictures: pausing then waits for the thread to
// park, instead of returning while a capture is under way, which the grace would then hold.
TEST_F(ScreenStopTest, AStoppedDisplayServerHoldsUpNoStopNoRemovalAndNoPause) {
    enum class Ending { STOP, REMOVAL, PAUSE_THEN_STOP };
    struct Case {
        const char* name;
        uint8_t fps;
        bool connected;
        bool paused;
        Ending ending;
    };
    const Case cases[] = {
        {"a paused share, stopped", 1, true, true, Ending::STOP},
        {"a paused share, removed", 1, true, true, Ending::REMOVAL},
        {"a 1 fps share between pictures, stopped", 1, true, false, Ending::STOP},
        {"a 1 fps share between pictures, removed", 1, true, false, Ending::REMOVAL},
        {"a 15 fps share as the server froze, stopped", 15, true, false, Ending::STOP},
        {"a 15 fps share, paused and then stopped", 15, true, false, Ending::PAUSE_THEN_STOP},
        {"a share described before the call connects, stopped", 15, false, false, Ending::STOP},
        {"a share described before the call connects, removed", 15, false, false, Ending::REMOVAL},
    };
    // Only a capture under way waits, for the stop's grace of a second; every other ending waits
    // for nothing. The bound leaves room for a loaded machine: it fails an ending that waits on
    // the stopped server, which would wait for as long as the server stays stopped.
    constexpr std::chrono::seconds kLimit{5};
    // Shared with the thread that ends the share, which an ending that waits leaves behind.
    struct Share {
        testing::FakeConnection connection;
        testing::KitVideoSink sent;
        std::shared_ptr<StreamManager> manager;
    };
    const MediaDescription none(std::nullopt, std::nullopt, std::nullopt, std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto share = std::make_shared<Share>();
        share->manager = std::make_shared<StreamManager>(*update);
        share->manager->set_stream_sources(
            Mode::CAPTURE,
            MediaDescription(std::nullopt, std::nullopt, std::nullopt,
                             VideoDescription(MediaSource::DESKTOP, devices::screen_metadata(), 320,
                                              240, c.fps)));
        share->manager->add_track(Mode::CAPTURE, Device::SCREEN, &share->connection);
        share->connection.video_track(0)->AddOrUpdateSink(&share->sent, {});
        if (c.connected) {
            share->connection.mode = wrtc::ConnectionMode::Rtc;
            share->manager->optimize_sources(&share->connection);
            share->manager->start();
            ASSERT_TRUE(share->sent.wait_for_frames(1));
        }
        if (c.paused) {
            ASSERT_TRUE(share->manager->pause());
        }
        display->Freeze();
        EXPECT_TRUE(io::testing::returns_within(
            [share, c, none] {
                switch (c.ending) {
                    case Ending::STOP:
                        share->manager->close();
                        break;
                    case Ending::REMOVAL:
                        share->manager->set_stream_sources(Mode::CAPTURE, none);
                        break;
                    case Ending::PAUSE_THEN_STOP:
                        share->manager->pause();
                        share->manager->close();
                        break;
                }
            },
            kLimit));
        EXPECT_FALSE(share->manager->has_readers());
        display->Thaw();
        share->manager->close();
        share->connection.video_track(0)->RemoveSink(&share->sent);
    }
    update->BlockingCall([] {});
}

}  // namespace
}  // namespace sonorix::media
