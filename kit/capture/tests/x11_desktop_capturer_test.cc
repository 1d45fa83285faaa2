// The X11 capturer against an Xvfb server of the test's own: the whole screen and single
// windows, read through shared memory and without it, and the errors that end a capture.
#include "kit/capture/x11_desktop_capturer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kit/capture/testing/x11_test_display.h"

namespace webrtc {
namespace {

constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 480;

struct Capture : DesktopCapturer::Callback {
    void OnCaptureResult(DesktopCapturer::Result r, std::unique_ptr<DesktopFrame> f) override {
        result = r;
        frame = std::move(f);
        ++count;
    }
    DesktopCapturer::Result result = DesktopCapturer::Result::ERROR_TEMPORARY;
    std::unique_ptr<DesktopFrame> frame;
    int count = 0;
};

size_t OpenDescriptors() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

// 0xRRGGBB of a pixel of a frame (stored B, G, R, A).
uint32_t Pixel(const DesktopFrame& frame, int x, int y) {
    const uint8_t* p = frame.data() + y * frame.stride() + x * DesktopFrame::kBytesPerPixel;
    return static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 | p[0];
}

// Red, green, blue and white quadrants.
void PaintQuadrants(X11TestWindow& window, int width, int height) {
    window.Fill(0, 0, width / 2, height / 2, 0xff0000);
    window.Fill(width / 2, 0, width - width / 2, height / 2, 0x00ff00);
    window.Fill(0, height / 2, width / 2, height - height / 2, 0x0000ff);
    window.Fill(width / 2, height / 2, width - width / 2, height - height / 2, 0xffffff);
}

void ExpectQuadrants(const DesktopFrame& frame, int left, int top, int width, int height) {
    const int qx = width / 4;
    const int qy = height / 4;
    EXPECT_EQ(Pixel(frame, left + qx, top + qy), 0xff0000u);
    EXPECT_EQ(Pixel(frame, left + 3 * qx, top + qy), 0x00ff00u);
    EXPECT_EQ(Pixel(frame, left + qx, top + 3 * qy), 0x0000ffu);
    EXPECT_EQ(Pixel(frame, left + 3 * qx, top + 3 * qy), 0xffffffu);
    // The exact edges of the first quadrant.
    EXPECT_EQ(Pixel(frame, left, top), 0xff0000u);
    EXPECT_EQ(Pixel(frame, left + width / 2 - 1, top + height / 2 - 1), 0xff0000u);
    EXPECT_EQ(Pixel(frame, left + width / 2, top), 0x00ff00u);
}

class X11DesktopCapturerTest : public ::testing::TestWithParam<bool> {
protected:
    X11DesktopCapturerTest() : display_(kScreenWidth, kScreenHeight, GetParam()) {
        if (display_.ok()) setenv("DISPLAY", display_.name().c_str(), 1);
    }
    ~X11DesktopCapturerTest() override { unsetenv("DISPLAY"); }

    X11TestDisplay display_;
};

TEST_P(X11DesktopCapturerTest, WholeScreenShowsTheWindowWhereItIs) {
    ASSERT_TRUE(display_.ok()) << display_.error();
    X11TestWindow window(display_.name(), 100, 60, 200, 120);
    ASSERT_TRUE(window.ok());
    PaintQuadrants(window, 200, 120);

    auto capturer = X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
    ASSERT_NE(capturer, nullptr);
    Capture capture;
    capturer->Start(&capture);
    ASSERT_TRUE(capturer->SelectSource(0));
    capturer->CaptureFrame();
    ASSERT_EQ(capture.result, DesktopCapturer::Result::SUCCESS);
    ASSERT_NE(capture.frame, nullptr);
    EXPECT_EQ(capture.frame->size().width(), kScreenWidth);
    EXPECT_EQ(capture.frame->size().height(), kScreenHeight);
    EXPECT_EQ(capture.frame->stride(), kScreenWidth * 4);
    ExpectQuadrants(*capture.frame, 100, 60, 200, 120);
    EXPECT_EQ(capturer->UsesSharedMemory(), GetParam());
}

TEST_P(X11DesktopCapturerTest, OneWindowAtItsOwnSizeUntilItIsGone) {
    ASSERT_TRUE(display_.ok()) << display_.error();
    X11TestWindow window(display_.name(), 30, 40, 161, 97);
    ASSERT_TRUE(window.ok());
    PaintQuadrants(window, 161, 97);

    auto capturer = X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
    ASSERT_NE(capturer, nullptr);
    Capture capture;
    capturer->Start(&capture);
    ASSERT_TRUE(capturer->SelectSource(static_cast<DesktopCapturer::SourceId>(window.id())));
    for (int i = 0; i < 2; ++i) {
        capturer->CaptureFrame();
        ASSERT_EQ(capture.result, DesktopCapturer::Result::SUCCESS);
        EXPECT_EQ(capture.frame->size().width(), 161);
        EXPECT_EQ(capture.frame->size().height(), 97);
        ExpectQuadrants(*capture.frame, 0, 0, 161, 97);
    }

    window.Destroy();
    capturer->CaptureFrame();
    EXPECT_EQ(capture.result, DesktopCapturer::Result::ERROR_PERMANENT);
    EXPECT_EQ(capture.frame, nullptr);
    EXPECT_EQ(capture.count, 3);
}

TEST_P(X11DesktopCapturerTest, AWindowPartlyOffTheScreenGivesItsVisiblePart) {
    ASSERT_TRUE(display_.ok()) << display_.error();
    X11TestWindow window(display_.name(), kScreenWidth - 100, kScreenHeight - 50, 300, 200);
    ASSERT_TRUE(window.ok());
    window.Fill(0, 0, 300, 200, 0x336699);

    auto capturer = X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
    ASSERT_NE(capturer, nullptr);
    Capture capture;
    capturer->Start(&capture);
    ASSERT_TRUE(capturer->SelectSource(static_cast<DesktopCapturer::SourceId>(window.id())));
    capturer->CaptureFrame();
    ASSERT_EQ(capture.result, DesktopCapturer::Result::SUCCESS);
    EXPECT_EQ(capture.frame->size().width(), 100);
    EXPECT_EQ(capture.frame->size().height(), 50);
    EXPECT_EQ(Pixel(*capture.frame, 99, 49), 0x336699u);
}

TEST_P(X11DesktopCapturerTest, UnknownWindowIsRefusedAndNothingIsCapturedBeforeStart) {
    ASSERT_TRUE(display_.ok()) << display_.error();
    auto capturer = X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
    ASSERT_NE(capturer, nullptr);
    EXPECT_FALSE(capturer->SelectSource(0x7fffff));
    capturer->CaptureFrame();  // no callback yet: nothing happens
    Capture capture;
    capturer->Start(&capture);
    capturer->CaptureFrame();
    EXPECT_EQ(capture.count, 1);
    EXPECT_EQ(capture.result, DesktopCapturer::Result::SUCCESS);
}

TEST_P(X11DesktopCapturerTest, ALostServerEndsTheCaptureAndIsLetGoOfWithoutWaitingOrLeaking) {
    ASSERT_TRUE(display_.ok()) << display_.error();
    const size_t descriptors = OpenDescriptors();
    auto capturer = X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
    ASSERT_NE(capturer, nullptr);
    Capture capture;
    capturer->Start(&capture);
    capturer->CaptureFrame();
    ASSERT_EQ(capture.result, DesktopCapturer::Result::SUCCESS);

    display_.Stop();
    for (int i = 0; i < 2; ++i) {
        capturer->CaptureFrame();
        EXPECT_EQ(capture.result, DesktopCapturer::Result::ERROR_PERMANENT);
        EXPECT_EQ(capture.frame, nullptr);
    }

    // Xlib leaves a connection that failed locked for the thread that met the failure (this
    // one, which lives on): closing it normally from any other thread would wait for ever.
    auto released = std::make_shared<std::promise<void>>();
    auto done = released->get_future();
    // Detached: a release that waits for ever must fail the test, not hang it.
    std::thread([released, owned = std::move(capturer)]() mutable {
        owned.reset();
        released->set_value();
    }).detach();
    ASSERT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

INSTANTIATE_TEST_SUITE_P(SharedMemory, X11DesktopCapturerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shm" : "GetImage"; });

TEST(X11DesktopCapturerWithoutDisplay, NoCapturerIsMade) {
    unsetenv("DISPLAY");
    EXPECT_EQ(X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault()), nullptr);
    EXPECT_EQ(DesktopCapturer::CreateGenericCapturer(DesktopCaptureOptions::CreateDefault()),
              nullptr);
}

}  // namespace
}  // namespace webrtc
