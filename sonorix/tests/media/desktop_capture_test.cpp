// The screen module: fitting, pacing, pausing and the ends of a capture over a fake capturer,
// and the whole path from an X11 window to I420 under an Xvfb server of the test's own, also
// through a proxy that breaks the display's connections as a server that dies or stops
// answering would.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_test_support.hpp"
#include "exceptions/exceptions.hpp"
#include "io_test_support.hpp"
#include "kit/base/fake_clock.h"
#include "kit/capture/testing/x11_test_display.h"
#include "kit/capture/testing/x11_test_proxy.h"
#include "media/devices/desktop_capturer_module.hpp"
#include "media/devices/device_metadata.hpp"
#include "media/devices/media_device.hpp"
#include "media/raw_format.hpp"
#include "media/video_sink.hpp"
#include "utils/glib_loop_manager.hpp"

namespace sonorix::media::devices {
namespace {

using Result = webrtc::DesktopCapturer::Result;
using testing::FakePacingClock;
using testing::Waitable;

// The width and height are the box that the picture is fitted into, not a promised output size: a
// 1366x768 screen asked for at 1280x720 arrives as 1280x718.
VideoDescription screen(int16_t width, int16_t height, uint8_t fps,
                        const std::string& input = screen_metadata()) {
    return VideoDescription(MediaSource::DESKTOP, input, width, height, fps);
}

// What the fake capturers of a test show and report.
struct FakeScreen : webrtc::DelegatedSourceListController {
    void Observe(Observer* o) override { observer = o; }
    void EnsureVisible() override { shown = true; }

    // Guards what CaptureFrame() and SelectSource() touch. A test that looks at captures while the
    // module exists takes it too, since the capture thread may be counting at that moment.
    std::mutex mutex;
    int width = 640;
    int height = 480;
    // Each capture takes one entry from the front, so a test scripts its failures in order before
    // it opens the module.
    std::deque<Result> results;  // then SUCCESS
    int captures = 0;
    bool sourceExists = true;
    // Stays -1 until SelectSource() is called, so a test can tell that the id from the metadata
    // reached the capturer.
    int64_t selected = -1;
    bool withPicker = false;
    Observer* observer = nullptr;
    bool shown = false;
};

// Holds only a reference to the FakeScreen, which belongs to the fixture. The module can therefore
// be destroyed with its capturer while the test goes on reading the counters.
class FakeDesktopCapturer : public webrtc::DesktopCapturer {
public:
    explicit FakeDesktopCapturer(FakeScreen& screen) : screen_(screen) {}
    void Start(Callback* callback) override { callback_ = callback; }
    // The id is recorded before the answer is given, so a refused source can still be checked for
    // the right id.
    bool SelectSource(SourceId id) override {
        std::lock_guard lock(screen_.mutex);
        screen_.selected = id;
        return screen_.sourceExists;
    }
    // The FakeScreen is its own controller: the module registers its observer there and asks for
    // the picker to be shown, and the test then calls that observer directly. Null stands for a
    // capturer without a picker.
    webrtc::DelegatedSourceListController* GetDelegatedSourceListController() override {
        return screen_.withPicker ? &screen_ : nullptr;
    }
    // Answers before it returns, on the calling thread. Start() must have come first, because
    // callback_ is used without a check.
    void CaptureFrame() override {
        Result result = Result::SUCCESS;
        webrtc::DesktopSize size;
        {
            std::lock_guard lock(screen_.mutex);
            ++screen_.captures;
            if (!screen_.results.empty()) {
                result = screen_.results.front();
                screen_.results.pop_front();
            }
            size = webrtc::DesktopSize(screen_.width, screen_.height);
        }
        // Stays null for either error, so a failed capture hands a result without a frame to the
        // callback.
        std::unique_ptr<webrtc::DesktopFrame> frame;
        if (result == Result::SUCCESS) {
            frame = std::make_unique<webrtc::DesktopFrame>(size);
        }
        // Called after the lock is released, so a callback that takes long, or that comes back to
        // this screen, does not block on the mutex.
        callback_->OnCaptureResult(result, std::move(frame));
    }

private:
    FakeScreen& screen_;
    Callback* callback_ = nullptr;
};

// Collects what a reader delivers. The conditions given to wait() read the fields directly instead
// of calling count() or ends(), as those lock mutex_ themselves.
class Received : public Waitable {
public:
    // The callbacks keep this object and the clock by reference, so both must outlive the reader.
    // The tests declare them before the module, which makes the module go first even when an
    // assertion leaves the test early.
    void attach(io::BaseReader& reader, const wrtc::utils::PacingClock& clock) {
        reader.on_data([this, &clock](io::FrameBuffer frame, wrtc::models::FrameData data) {
            // The time is read before the list is locked, so it is the moment of delivery even if
            // the test is holding the lock.
            const auto at = clock.now();
            update([&] { frames_.push_back({std::move(frame), data, at}); });
        });
        reader.on_eof([this] { update([&] { ++ends_; }); });
    }
    struct Frame {
        io::FrameBuffer bytes;
        wrtc::models::FrameData data;
        std::chrono::steady_clock::time_point at;
    };
    // Returns a copy of the list, so the test can walk through it without holding the lock against
    // new deliveries.
    std::vector<Frame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    size_t count() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    int ends() const {
        std::lock_guard lock(mutex_);
        return ends_;
    }
    // Waits for at least this many frames. More may have arrived by the time it returns, so exact
    // checks are made on a list read after the module has stopped.
    bool wait_for(size_t count) const {
        return wait([&] { return frames_.size() >= count; });
    }
    bool wait_for_ends(int count) const {
        return wait([&] { return ends_ >= count; });
    }

private:
    std::vector<Frame> frames_;
    int ends_ = 0;
};

TEST(DesktopFitTest, KeepsTheAspectRatioWithEvenSides) {
    struct Case {
        int width, height, boxWidth, boxHeight, fittedWidth, fittedHeight;
    };
    // The tighter side sets the scale, and odd results are then lowered to even. For 2560x1600 in
    // 1280x720 the ratios are 0.5 and 0.45, so 0.45 gives 1152x720. For 1366x768 the width
    // decides: 768 * 1280 / 1366 is 719.6, cut to 719 and then 718. For 3x1000 the width is 3 *
    // 0.72 = 2.16, hence 2.
    const Case cases[] = {
        {2560, 1600, 1280, 720, 1152, 720},
        {1920, 1080, 1280, 1080, 1280, 720},
        {1366, 768, 1280, 720, 1280, 718},  // 719 rounded down
        {1280, 720, 1280, 720, 1280, 720},
        {3, 1000, 1280, 720, 2, 720},        // never below 2
        {640, 480, 641, 481, 640, 480},
    };
    for (const Case& c : cases) {
        const auto [w, h] = DesktopCapturerModule::fit(c.width, c.height, c.boxWidth, c.boxHeight);
        EXPECT_EQ(w, c.fittedWidth) << c.width << "x" << c.height;
        EXPECT_EQ(h, c.fittedHeight) << c.width << "x" << c.height;
    }
}

class DesktopModuleTest : public ::testing::Test {
protected:
    // The factory is a setting of the whole process and captures this fixture. The destructor has
    // to take it out again, or a later test would get a capturer that refers to a destroyed
    // FakeScreen, and the X11 tests would not reach the real one.
    DesktopModuleTest() {
        webrtc::SetDesktopCapturerFactoryForTesting([this](const webrtc::DesktopCaptureOptions&) {
            return std::make_unique<FakeDesktopCapturer>(fake);
        });
    }
    ~DesktopModuleTest() override { webrtc::SetDesktopCapturerFactoryForTesting(nullptr); }

    // The sink is configured before the module exists because a sink without a configuration
    // receives no frames.
    std::unique_ptr<DesktopCapturerModule> make(const VideoDescription& description) {
        sink.set_config(description);
        return std::make_unique<DesktopCapturerModule>(description, &sink, clock);
    }

    FakeScreen fake;
    VideoSink sink;
    FakePacingClock clock;
};

TEST_F(DesktopModuleTest, RefusesMetadataAndSourcesItCannotUse) {
    // Three ways to be unusable: text that is no JSON, an id that is a string instead of a number,
    // and no id at all. The constructor has to throw, since nothing here calls open().
    const std::string inputs[] = {"not json", R"({"id":"0","display_id":0})", R"({"display_id":0})"};
    for (const auto& input : inputs) {
        try {
            make(screen(1280, 720, 30, input));
            ADD_FAILURE() << input;
        } catch (const MediaDeviceError& e) {
            EXPECT_STREQ(e.what(), "Invalid device metadata") << input;
        }
    }
    fake.sourceExists = false;
    try {
        make(screen(1280, 720, 30, R"({"id":4242,"display_id":0})"));
        ADD_FAILURE();
    } catch (const MediaDeviceError& e) {
        EXPECT_STREQ(e.what(), "Screen source not found");
    }
    EXPECT_EQ(fake.selected, 4242);
}

TEST_F(DesktopModuleTest, ASlowCaptureStopsWithoutWaitingForItsNextFrame) {
    // The module is built by hand because make() would give it the fixture's clock. On this one a
    // sleep ends only by a permit or a stop, and the test gives no permit.
    testing::GatedClock gated;
    const auto description = screen(640, 480, 1);
    sink.set_config(description);
    Received received;
    auto module = std::make_unique<DesktopCapturerModule>(description, &sink, gated);
    received.attach(*module, gated);
    module->open();
    ASSERT_TRUE(received.wait_for(1));
    // The stop has to meet a thread that is already asleep. Without this wait it could come
    // between the first frame and the sleep, and the case under test would be missed.
    ASSERT_TRUE(gated.wait_for_sleeper());
    EXPECT_TRUE(gated.stops_without_a_permit([&] { module.reset(); }));
    // Still one frame: a sleep that is ended by the stop must not be followed by another capture.
    EXPECT_EQ(received.count(), 1u);
}

TEST_F(DesktopModuleTest, DeliversFittedFramesOncePerFrameDurationAndResizesTheSink) {
    fake.width = 1366;
    fake.height = 768;
    Received received;
    auto module = make(screen(1280, 720, 25));
    received.attach(*module, clock);
    module->open();
    ASSERT_TRUE(received.wait_for(5));
    // Destroying the module first makes the list final before it is examined.
    module.reset();

    const auto frames = received.frames();
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].bytes.size(), i420_frame_bytes(1280, 718));
        EXPECT_EQ(frames[i].data, wrtc::models::FrameData(0, webrtc::kVideoRotation_0, 1280, 718));
        if (i > 0) {
            // The module paces itself by the same clock that stamps the frames, so the gap can be
            // compared exactly: 1000 ms / 25 = 40 ms.
            EXPECT_EQ(frames[i].at - frames[i - 1].at, std::chrono::milliseconds(40)) << i;
        }
    }
    // The module writes the fitted size back into the sink: 1280x720 was configured and 1280x718
    // is read, while the rate stays as requested. The frame size follows, 1280 * 718 * 3 / 2
    // bytes.
    const auto config = sink.get_config();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->width, 1280);
    EXPECT_EQ(config->height, 718);
    EXPECT_EQ(config->fps, 25);
    EXPECT_EQ(sink.frame_size(), i420_frame_bytes(1280, 718));
}

TEST_F(DesktopModuleTest, APausedModuleCapturesNothingUntilResumed) {
    Received received;
    auto module = make(screen(320, 240, 30));
    received.attach(*module, clock);
    module->open();
    ASSERT_TRUE(received.wait_for(2));
    EXPECT_TRUE(module->set_enabled(false));
    // Disabling returns once no capture runs: nothing is asked for or delivered afterwards.
    int captures = 0;
    {
        std::lock_guard lock(fake.mutex);
        captures = fake.captures;
    }
    // Taken after the pause rather than assumed to be 2, because further frames may have arrived
    // between the wait and the disabling.
    const size_t delivered = received.count();
    module->synchronize_time(clock.now());  // what resuming a stream does; no capture is in use
    // Gives a capture thread that wrongly kept running the chance to show itself in the two
    // counters.
    for (int i = 0; i < 100; ++i) std::this_thread::yield();
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.captures, captures);
    }
    EXPECT_EQ(received.count(), delivered);
    EXPECT_TRUE(module->set_enabled(true));
    EXPECT_TRUE(received.wait_for(delivered + 2));
}

TEST_F(DesktopModuleTest, APermanentErrorEndsTheStreamOnceAndStopsCapturing) {
    // The temporary error must be passed over without a frame or an end, and the permanent one
    // must end the stream. Exactly two captures show both: one would mean stopping too early,
    // three going on after the end.
    fake.results = {Result::ERROR_TEMPORARY, Result::ERROR_PERMANENT};
    Received received;
    auto module = make(screen(320, 240, 30));
    received.attach(*module, clock);
    module->open();
    ASSERT_TRUE(received.wait_for_ends(1));
    // The thread parks after the error: disabling returns, and no capture follows.
    module->set_enabled(false);
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_EQ(fake.captures, 2);
    }
    EXPECT_EQ(received.count(), 0u);
    EXPECT_EQ(received.ends(), 1);
}

TEST_F(DesktopModuleTest, ACancelledOrFailedPickerEndsTheStream) {
    fake.withPicker = true;
    Received received;
    auto module = make(screen(320, 240, 30));
    received.attach(*module, clock);
    module->open();
    EXPECT_TRUE(fake.shown);
    ASSERT_NE(fake.observer, nullptr);
    // The observer is called on the test's own thread and the ends are checked without waiting. A
    // selection is no end, whereas the cancellation and the error each report one, which makes
    // two.
    fake.observer->OnSelection();
    EXPECT_EQ(received.ends(), 0);
    fake.observer->OnCancelled();
    fake.observer->OnError();
    EXPECT_EQ(received.ends(), 2);
}

TEST_F(DesktopModuleTest, ASinkWithoutConfigurationGetsNothing) {
    Received received;
    const auto description = screen(320, 240, 30);
    // Passed in by hand, because make() would configure the sink.
    VideoSink unconfigured;
    auto module = std::make_unique<DesktopCapturerModule>(description, &unconfigured, clock);
    received.attach(*module, clock);
    module->open();
    const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
    // The lock is released at the end of each round, which lets CaptureFrame() in to count. Three
    // captures prove that the module was running, so the missing frames are due to the sink alone.
    while (std::chrono::steady_clock::now() < deadline) {
        std::lock_guard lock(fake.mutex);
        if (fake.captures >= 3) break;
    }
    module.reset();
    {
        std::lock_guard lock(fake.mutex);
        EXPECT_GE(fake.captures, 3);
    }
    EXPECT_EQ(received.count(), 0u);
    EXPECT_FALSE(unconfigured.get_config());
}

TEST_F(DesktopModuleTest, AnOpenCaptureHoldsTheEventLoopSwitch) {
    {
        // Built and destroyed without open(): this alone must not hold the switch.
        auto unopened = make(screen(320, 240, 30));
    }
    EXPECT_NO_THROW(utils::GLibLoopManager::enable_event_loop(false));
    // The switch outlives the test, so it is turned back on for the tests that follow.
    utils::GLibLoopManager::enable_event_loop(true);

    auto module = make(screen(320, 240, 30));
    module->open();
    EXPECT_THROW(utils::GLibLoopManager::enable_event_loop(false), MediaDeviceError);
    module.reset();
    EXPECT_NO_THROW(utils::GLibLoopManager::enable_event_loop(false));
    utils::GLibLoopManager::enable_event_loop(true);
}

// BT.601 in limited range, from the standard's coefficients.
struct Yuv {
    double y, u, v;
};
// Takes 0xRRGGBB. Pure red, for example, gives y = 16 + 65.481 = 81.5, u = 128 - 37.797 = 90.2 and
// v = 128 + 112 = 240.
Yuv bt601(uint32_t rgb) {
    const double r = (rgb >> 16) & 0xff;
    const double g = (rgb >> 8) & 0xff;
    const double b = rgb & 0xff;
    return {16 + (65.481 * r + 128.553 * g + 24.966 * b) / 255,
            128 + (-37.797 * r - 74.203 * g + 112.0 * b) / 255,
            128 + (112.0 * r - 93.786 * g - 18.214 * b) / 255};
}

class X11ScreenTest : public ::testing::Test {
protected:
    // One server serves the whole suite. If it did not start, DISPLAY is left alone and each test
    // fails on its own ok() check with the reason.
    static void SetUpTestSuite() {
        display = new webrtc::X11TestDisplay(1366, 768);
        if (display->ok()) setenv("DISPLAY", display->name().c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("DISPLAY");
        delete display;
        display = nullptr;
    }
    static inline webrtc::X11TestDisplay* display = nullptr;
};

TEST_F(X11ScreenTest, AWindowIsCapturedAtTheRequestedSizeAndRateWithItsColours) {
    ASSERT_TRUE(display->ok()) << display->error();
    constexpr uint32_t kColours[4] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00};
    // Twice the requested 160x120 on both sides, so the picture is halved without any change of
    // its proportions, and each coloured quarter becomes 80x60.
    webrtc::X11TestWindow window(display->name(), 200, 100, 320, 240);
    ASSERT_TRUE(window.ok());
    window.Fill(0, 0, 160, 120, kColours[0]);
    window.Fill(160, 0, 160, 120, kColours[1]);
    window.Fill(0, 120, 160, 120, kColours[2]);
    window.Fill(160, 120, 160, 120, kColours[3]);

    FakePacingClock clock;
    VideoSink sink;
    const std::string input = R"({"id":)" + std::to_string(window.id()) + R"(,"display_id":0})";
    const auto description = screen(160, 120, 15, input);
    sink.set_config(description);
    Received received;
    auto module = MediaDevice::create_desktop_capture(description, &sink, clock);
    received.attach(*module, clock);
    module->open();
    ASSERT_TRUE(received.wait_for(3));
    module.reset();

    const auto frames = received.frames();
    for (size_t n = 0; n < 3; ++n) {
        const auto& frame = frames[n];
        ASSERT_EQ(frame.data.width, 160);
        ASSERT_EQ(frame.data.height, 120);
        ASSERT_EQ(frame.bytes.size(), i420_frame_bytes(160, 120));
        if (n > 0) {
            // 1 s / 15 is 66,666.67 microseconds; the frame duration is cut to whole microseconds,
            // hence 66,666,000 ns.
            EXPECT_EQ(frame.at - frames[n - 1].at, std::chrono::nanoseconds(66'666'000));
        }
        const uint8_t* y = frame.bytes.data();
        // The planes lie one after the other without padding: 160x120 bytes of Y, then U and V of
        // 80x60 each.
        const uint8_t* u = y + 160 * 120;
        const uint8_t* v = u + 80 * 60;
        for (int quadrant = 0; quadrant < 4; ++quadrant) {
            // Samples the middle of each quarter, away from the borders where scaling mixes the
            // colours. Quadrant 3 gives x = 120 and row = 90, which is Y at 90 * 160 + 120 and
            // chroma at 45 * 80 + 60.
            const int x = (quadrant % 2) * 80 + 40;
            const int row = (quadrant / 2) * 60 + 30;
            const Yuv expected = bt601(kColours[quadrant]);
            EXPECT_NEAR(y[row * 160 + x], expected.y, 2) << quadrant;
            EXPECT_NEAR(u[(row / 2) * 80 + x / 2], expected.u, 2) << quadrant;
            EXPECT_NEAR(v[(row / 2) * 80 + x / 2], expected.v, 2) << quadrant;
        }
    }
}

TEST_F(X11ScreenTest, TheWholeScreenIsFittedIntoTheBox) {
    ASSERT_TRUE(display->ok()) << display->error();
    // Covers the whole screen in red, so that any pixel of the capture has a known colour.
    webrtc::X11TestWindow cover(display->name(), 0, 0, 1366, 768);
    ASSERT_TRUE(cover.ok());
    cover.Fill(0, 0, 1366, 768, 0xff0000);
    FakePacingClock clock;
    VideoSink sink;
    const auto description = screen(1280, 720, 30);
    sink.set_config(description);
    Received received;
    auto module = MediaDevice::create_desktop_capture(description, &sink, clock);
    received.attach(*module, clock);
    module->open();
    ASSERT_TRUE(received.wait_for(1));
    module.reset();
    const auto frame = received.frames().front();
    EXPECT_EQ(frame.data.width, 1280);
    EXPECT_EQ(frame.data.height, 718);
    ASSERT_EQ(frame.bytes.size(), i420_frame_bytes(1280, 718));
    const Yuv red = bt601(0xff0000);
    // Row 359, column 640 is the middle of the picture. The next check starts behind the 1280 *
    // 718 bytes of Y, so it reads the first row of U.
    EXPECT_NEAR(frame.bytes[359 * 1280 + 640], red.y, 2);
    EXPECT_NEAR(frame.bytes[1280 * 718 + 100], red.u, 2);
}

TEST_F(X11ScreenTest, TheScreenIsListedOnlyWithADisplay) {
    ASSERT_TRUE(display->ok()) << display->error();
    const auto listed = MediaDevice::get_screen_devices();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Screen / Window");
    EXPECT_EQ(listed[0].metadata, R"({"id":0,"display_id":0})");

    unsetenv("DISPLAY");
    EXPECT_TRUE(MediaDevice::get_screen_devices().empty());
    VideoSink sink;
    try {
        MediaDevice::create_desktop_capture(screen(1280, 720, 30), &sink);
        ADD_FAILURE();
    } catch (const MediaDeviceError& e) {
        EXPECT_STREQ(e.what(), "Unsupported platform for desktop capture");
    }
    setenv("DISPLAY", display->name().c_str(), 1);
}

// The display breaks at each of the first requests of one of the connections in turn: the
// list's, or the one that checks for a display before a capture is made, or the capture's own.
// Most breaks fall inside XOpenDisplay, which Xlib alone would answer by ending the process.
TEST_F(X11ScreenTest, ADisplayLostWhileItIsOpenedIsLeftOutOrRefusedAndEndsNothing) {
    ASSERT_TRUE(display->ok()) << display->error();
    webrtc::X11TestProxy proxy(display->name());
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    setenv("DISPLAY", proxy.name().c_str(), 1);
    FakePacingClock clock;
    VideoSink sink;
    for (int request = 1; request <= 8; ++request) {
        SCOPED_TRACE("cut at request " + std::to_string(request));
        // Connections are counted from the proxy's start, so the next one to be opened is the
        // present count plus one. The count is read anew for each break because every attempt adds
        // to it.
        proxy.Break(proxy.connections() + 1, request, webrtc::X11TestProxy::Fault::kCut);
        const auto listed = MediaDevice::get_screen_devices();
        EXPECT_LE(listed.size(), 1u);
        // No connection is opened without a request.
        if (request == 1) {
            EXPECT_TRUE(listed.empty());
        }
        for (int connection = 1; connection <= 2; ++connection) {
            SCOPED_TRACE("connection " + std::to_string(connection));
            proxy.Break(proxy.connections() + connection, request,
                        webrtc::X11TestProxy::Fault::kCut);
            try {
                MediaDevice::create_desktop_capture(screen(320, 240, 15), &sink, clock);
                // Reached only when the capture was made in spite of the cut. That may happen when
                // the cut falls behind the last request needed, but not when it falls on the
                // first.
                EXPECT_NE(request, 1);
            } catch (const MediaDeviceError& e) {
                EXPECT_STREQ(e.what(), "Unsupported platform for desktop capture");
            }
        }
    }
    setenv("DISPLAY", display->name().c_str(), 1);
    // After all the broken connections the process must still be able to open a display that
    // works.
    EXPECT_EQ(MediaDevice::get_screen_devices().size(), 1u);
}

// A display whose server does not answer while it is opened (here, its connection's set-up) is
// treated as one lost while it is opened once the opening's two seconds are up, by the kit clock:
// left out of the list and refused with the error of no display. While it still does not answer,
// a description is refused at once.
TEST_F(X11ScreenTest, ADisplayThatStallsWhileItIsOpenedIsLeftOutOrRefused) {
    ASSERT_TRUE(display->ok()) << display->error();
    webrtc::X11TestProxy proxy(display->name());
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    setenv("DISPLAY", proxy.name().c_str(), 1);
    // Replaces the kit's clock only. The limits taken from std::chrono below still run in real
    // time, so a hang fails the test instead of blocking it.
    webrtc::ScopedFakeClock clock;
    const int stalled = proxy.connections() + 1;
    proxy.Break(stalled, 0, webrtc::X11TestProxy::Fault::kStall);
    // Shared with a detached thread, so if the listing never returns, the test can fail and leave
    // while the thread still has a valid promise.
    auto listing = std::make_shared<std::promise<size_t>>();
    std::future<size_t> listed = listing->get_future();
    std::thread([listing] {
        listing->set_value(MediaDevice::get_screen_devices().size());
    }).detach();
    ASSERT_TRUE(proxy.WaitForFault());
    // Moved only once the connection has reached the stall; earlier, the two seconds could pass
    // before the opening had begun to count them.
    clock.AdvanceTime(webrtc::TimeDelta::Seconds(2));
    ASSERT_EQ(listed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(listed.get(), 0u);

    VideoSink sink;
    try {
        MediaDevice::create_desktop_capture(screen(320, 240, 15), &sink);
        ADD_FAILURE();
    } catch (const MediaDeviceError& e) {
        EXPECT_STREQ(e.what(), "Unsupported platform for desktop capture");
    }
    // The count has not grown, so the refusal came without a second attempt to connect.
    EXPECT_EQ(proxy.connections(), stalled);

    // Once the server answers, the display is listed again.
    proxy.Resume(stalled);
    const auto deadline = std::chrono::steady_clock::now() + testing::kDeadline;
    size_t count = 0;
    // The stalled opening finishes on its own time after the server resumes, and until then the
    // list may still be empty, so it is polled.
    while ((count = MediaDevice::get_screen_devices().size()) == 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(count, 1u);
    setenv("DISPLAY", display->name().c_str(), 1);
}

// Stopping a capture whose server has stopped answering returns after a short grace instead of
// waiting for the server, and is no end of the stream.
TEST_F(X11ScreenTest, ACaptureWhoseServerStoppedAnsweringStillStops) {
    ASSERT_TRUE(display->ok()) << display->error();
    webrtc::X11TestProxy proxy(display->name());
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    setenv("DISPLAY", proxy.name().c_str(), 1);
    // Shared with the thread that stops the capture, which a stop that waits leaves behind.
    struct Capture {
        FakePacingClock clock;
        VideoSink sink;
        Received received;
        // Declared last and so destroyed first, while the clock, the sink and the receiver that it
        // uses still exist.
        std::unique_ptr<io::BaseReader> module;
    };
    auto capture = std::make_shared<Capture>();
    const auto description = screen(320, 240, 30);
    capture->sink.set_config(description);
    capture->module =
        MediaDevice::create_desktop_capture(description, &capture->sink, capture->clock);
    // The capture made its connection through the proxy when it was created, so the variable can
    // be set back before it is opened.
    setenv("DISPLAY", display->name().c_str(), 1);
    capture->received.attach(*capture->module, capture->clock);
    capture->module->open();
    ASSERT_TRUE(capture->received.wait_for(1));

    // The newest connection is the capture's own, and stalling its next request catches it in the
    // middle of its work.
    proxy.BreakNext(proxy.connections(), webrtc::X11TestProxy::Fault::kStall);
    ASSERT_TRUE(proxy.WaitForFault());
    EXPECT_TRUE(io::testing::returns_within([capture] { capture->module.reset(); },
                                            std::chrono::seconds(5)));
    EXPECT_EQ(capture->received.ends(), 0);
}

} // namespace
} // namespace sonorix::media::devices
