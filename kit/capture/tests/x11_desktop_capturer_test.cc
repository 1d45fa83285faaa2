// The X11 capturer against an Xvfb server of the test's own: the whole screen and single
// windows, read through shared memory and without it, and the errors that end a capture, among
// them a connection that breaks while it is opened or a server that stops answering (through a
// proxy that breaks the connection at a chosen request).
#include "kit/capture/x11_desktop_capturer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kit/base/fake_clock.h"
#include "kit/capture/testing/x11_test_display.h"
#include "kit/capture/testing/x11_test_proxy.h"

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

// System V shared-memory segments made by this process that still exist: attached by someone.
int OwnSegments() {
    std::ifstream table("/proc/sysvipc/shm");
    std::string line;
    std::getline(table, line);  // the header
    int count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        long long key = 0, id = 0, perms = 0, size = 0, creator = 0;
        if (fields >> key >> id >> perms >> size >> creator && creator == getpid()) ++count;
    }
    return count;
}

class X11DesktopCapturerTest : public ::testing::TestWithParam<bool> {
protected:
    X11DesktopCapturerTest() : display_(kScreenWidth, kScreenHeight, GetParam()) {
        if (display_.ok()) setenv("DISPLAY", display_.name().c_str(), 1);
    }
    ~X11DesktopCapturerTest() override { unsetenv("DISPLAY"); }

    // A capturer of the display that DISPLAY names that has captured the screen once, into
    // `capture`; null when that failed.
    static std::unique_ptr<X11DesktopCapturer> CapturedOnce(Capture& capture) {
        auto capturer = X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
        if (capturer == nullptr) return nullptr;
        capturer->Start(&capture);
        capturer->CaptureFrame();
        if (capture.result != DesktopCapturer::Result::SUCCESS) return nullptr;
        return capturer;
    }

    X11TestDisplay display_;
};

// Runs `work` on a thread of its own and waits for it at most `limit`; whether it ended. A
// thread that does not end is left to run, holding what `work` holds, so that a wait that lasts
// for ever fails the test instead of hanging it.
bool EndsWithin(std::function<void()> work, std::chrono::seconds limit) {
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    std::thread([ended, work = std::move(work)] {
        work();
        ended->set_value();
    }).detach();
    return done.wait_for(limit) == std::future_status::ready;
}

constexpr std::chrono::seconds kEndLimit{5};
// What a capturer whose server stopped answering may take to be let go of: nothing waits on the
// server, so this only bounds a wait that would otherwise last as long as the server is stopped.
constexpr std::chrono::seconds kLetGoLimit{2};

// Whether a capturer of the display that DISPLAY names could be made, asked on a thread of its
// own; a thread still waiting when the test ends is left to run.
std::shared_future<bool> OpenInBackground() {
    auto opened = std::make_shared<std::promise<bool>>();
    std::shared_future<bool> result = opened->get_future().share();
    std::thread([opened] {
        opened->set_value(X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault()) !=
                          nullptr);
    }).detach();
    return result;
}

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
    Capture capture;
    auto capturer = CapturedOnce(capture);
    ASSERT_NE(capturer, nullptr);

    display_.Stop();
    for (int i = 0; i < 2; ++i) {
        capturer->CaptureFrame();
        EXPECT_EQ(capture.result, DesktopCapturer::Result::ERROR_PERMANENT);
        EXPECT_EQ(capture.frame, nullptr);
    }

    // Xlib leaves a connection that failed locked for the thread that met the failure (this
    // one, which lives on): closing it normally from any other thread would wait for ever.
    std::shared_ptr<X11DesktopCapturer> owned = std::move(capturer);
    ASSERT_TRUE(EndsWithin([owned = std::move(owned)]() mutable { owned.reset(); }, kEndLimit));
    EXPECT_EQ(OpenDescriptors(), descriptors);
}

// A capture that waits on a server that stopped answering, at any of its requests, ends when the
// capturer is interrupted; nothing more goes to the server, and the capturer goes at once.
TEST_P(X11DesktopCapturerTest, AnInterruptEndsACaptureWaitingOnAServerThatStoppedAnswering) {
    ASSERT_TRUE(display_.ok()) << display_.error();
    for (int request = 1; request <= 3; ++request) {
        SCOPED_TRACE("stalled at the capture's request " + std::to_string(request));
        const size_t descriptors = OpenDescriptors();
        auto proxy = std::make_unique<X11TestProxy>(display_.name());
        ASSERT_TRUE(proxy->ok()) << proxy->error();
        setenv("DISPLAY", proxy->name().c_str(), 1);
        auto capture = std::make_shared<Capture>();
        std::shared_ptr<X11DesktopCapturer> capturer = CapturedOnce(*capture);
        ASSERT_NE(capturer, nullptr);

        const int connection = proxy->connections();
        proxy->Break(connection, proxy->requests(connection) + request,
                     X11TestProxy::Fault::kStall);
        auto ended = std::make_shared<std::promise<void>>();
        auto done = ended->get_future();
        std::thread([capturer, capture, ended]() mutable {
            capturer->CaptureFrame();
            capturer.reset();
            ended->set_value();
        }).detach();
        ASSERT_TRUE(proxy->WaitForFault());
        capturer->Interrupt();
        ASSERT_EQ(done.wait_for(kEndLimit), std::future_status::ready);
        EXPECT_EQ(capture->result, DesktopCapturer::Result::ERROR_PERMANENT);
        EXPECT_EQ(capture->count, 2);

        const int requests = proxy->requests(connection);
        capturer->CaptureFrame();
        EXPECT_EQ(capture->result, DesktopCapturer::Result::ERROR_PERMANENT);
        EXPECT_EQ(proxy->requests(connection), requests);
        ASSERT_TRUE(
            EndsWithin([owned = std::move(capturer)]() mutable { owned.reset(); }, kEndLimit));
        proxy.reset();
        EXPECT_EQ(OpenDescriptors(), descriptors);
    }
}

// A capture under way when the interrupt comes, from a server that answers after a moment,
// finishes with its picture: only one still waiting after the interrupt's grace is cut short, so
// an ordinary stop keeps the connection fit to be closed. Nothing is captured after it.
TEST_P(X11DesktopCapturerTest, AnInterruptLetsACaptureUnderWayFinish) {
    ASSERT_TRUE(display_.ok()) << display_.error();
    X11TestProxy proxy(display_.name());
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    setenv("DISPLAY", proxy.name().c_str(), 1);
    auto capture = std::make_shared<Capture>();
    std::shared_ptr<X11DesktopCapturer> capturer = CapturedOnce(*capture);
    ASSERT_NE(capturer, nullptr);
    const int connection = proxy.connections();
    proxy.BreakNext(connection, X11TestProxy::Fault::kStall);
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    std::thread([capturer, ended] {
        capturer->CaptureFrame();
        ended->set_value();
    }).detach();
    ASSERT_TRUE(proxy.WaitForFault());
    std::thread interrupting([capturer] { capturer->Interrupt(); });
    // Well inside the grace.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    proxy.Resume(connection);
    ASSERT_EQ(done.wait_for(kEndLimit), std::future_status::ready);
    interrupting.join();
    EXPECT_EQ(capture->result, DesktopCapturer::Result::SUCCESS);
    ASSERT_NE(capture->frame, nullptr);
    EXPECT_EQ(capture->count, 2);

    const int requests = proxy.requests(connection);
    capturer->CaptureFrame();
    EXPECT_EQ(capture->result, DesktopCapturer::Result::ERROR_PERMANENT);
    EXPECT_EQ(proxy.requests(connection), requests);
    ASSERT_TRUE(EndsWithin([owned = std::move(capturer)]() mutable { owned.reset(); }, kEndLimit));
}

// Interrupted between captures, a capturer captures nothing more and asks nothing more of the
// server.
TEST_P(X11DesktopCapturerTest, AnInterruptBetweenCapturesEndsTheCapturesOnly) {
    ASSERT_TRUE(display_.ok()) << display_.error();
    X11TestProxy proxy(display_.name());
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    setenv("DISPLAY", proxy.name().c_str(), 1);
    Capture capture;
    auto capturer = CapturedOnce(capture);
    ASSERT_NE(capturer, nullptr);
    capturer->Interrupt();
    const int requests = proxy.requests(1);
    capturer->CaptureFrame();
    EXPECT_EQ(capture.result, DesktopCapturer::Result::ERROR_PERMANENT);
    EXPECT_EQ(capture.frame, nullptr);
    EXPECT_EQ(proxy.requests(1), requests);
}

// Letting a capturer go asks nothing of its server, whatever the capturer did before: a server
// that stopped answering would hold the request for as long as it stays silent. The server lets
// go of what the capturer held (its shared memory) once the connection has closed.
TEST_P(X11DesktopCapturerTest, ACapturerIsLetGoOfWithoutAWordToItsServer) {
    ASSERT_TRUE(display_.ok()) << display_.error();
    X11TestProxy proxy(display_.name());
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    setenv("DISPLAY", proxy.name().c_str(), 1);
    const char* const kBefore[] = {"nothing", "a capture", "a capture, then an interrupt"};
    for (int before = 0; before < 3; ++before) {
        SCOPED_TRACE(std::string("let go of after ") + kBefore[before]);
        auto capturer = X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
        ASSERT_NE(capturer, nullptr);
        const int connection = proxy.connections();
        Capture capture;
        capturer->Start(&capture);
        if (before >= 1) {
            capturer->CaptureFrame();
            ASSERT_EQ(capture.result, DesktopCapturer::Result::SUCCESS);
        }
        if (before == 2) {
            capturer->Interrupt();
        }
        const int requests = proxy.requests(connection);
        capturer.reset();
        ASSERT_TRUE(proxy.WaitForEnd(connection));
        EXPECT_EQ(proxy.requests(connection), requests);
    }
    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    while (OwnSegments() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(OwnSegments(), 0);
}

// A capturer whose server is stopped (SIGSTOP) is let go of at once, whatever it did before:
// nothing waits on that server.
TEST_P(X11DesktopCapturerTest, ACapturerWhoseServerIsStoppedIsLetGoOfAtOnce) {
    ASSERT_TRUE(display_.ok()) << display_.error();
    const char* const kBefore[] = {"nothing", "a capture", "a capture, then an interrupt"};
    for (int before = 0; before < 3; ++before) {
        SCOPED_TRACE(std::string("stopped after ") + kBefore[before]);
        auto capture = std::make_shared<Capture>();
        std::shared_ptr<X11DesktopCapturer> capturer =
            X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
        ASSERT_NE(capturer, nullptr);
        capturer->Start(capture.get());
        if (before >= 1) {
            capturer->CaptureFrame();
            ASSERT_EQ(capture->result, DesktopCapturer::Result::SUCCESS);
        }
        display_.Freeze();
        if (before == 2) {
            capturer->Interrupt();
        }
        EXPECT_TRUE(EndsWithin([owned = std::move(capturer), capture]() mutable { owned.reset(); },
                               kLetGoLimit));
        display_.Thaw();
    }
}

// X's visual classes (StaticGray 0 to DirectColor 5).
constexpr int kStaticGray = 0, kGrayScale = 1, kStaticColor = 2, kPseudoColor = 3, kTrueColor = 4,
              kDirectColor = 5;

// Paints red, green, blue and white quadrants into a `width` x `height` window; the colours
// shown, in that order.
std::vector<uint32_t> PaintShownQuadrants(X11TestWindow& window, int width, int height) {
    return {window.Fill(0, 0, width / 2, height / 2, 0xff0000),
            window.Fill(width / 2, 0, width - width / 2, height / 2, 0x00ff00),
            window.Fill(0, height / 2, width / 2, height - height / 2, 0x0000ff),
            window.Fill(width / 2, height / 2, width - width / 2, height - height / 2, 0xffffff)};
}

void ExpectShownQuadrants(const DesktopFrame& frame, int left, int top, int width, int height,
                          const std::vector<uint32_t>& shown) {
    ASSERT_EQ(shown.size(), 4u);
    // Red and white look different on every screen here.
    EXPECT_NE(shown[0], shown[3]);
    EXPECT_EQ(Pixel(frame, left + width / 4, top + height / 4), shown[0]);
    EXPECT_EQ(Pixel(frame, left + 3 * width / 4, top + height / 4), shown[1]);
    EXPECT_EQ(Pixel(frame, left + width / 4, top + 3 * height / 4), shown[2]);
    EXPECT_EQ(Pixel(frame, left + 3 * width / 4, top + 3 * height / 4), shown[3]);
}

// A window of a DirectColor visual on a 24-bit screen shows the colours that its colormap gives
// its pixels, not the pixels' own values.
TEST_P(X11DesktopCapturerTest, ADirectColorWindowShowsTheColoursOfItsColormap) {
    ASSERT_TRUE(display_.ok()) << display_.error();
    X11TestWindow window(display_.name(), 30, 40, 161, 97, kDirectColor);
    ASSERT_TRUE(window.ok());
    const std::vector<uint32_t> shown = PaintShownQuadrants(window, 161, 97);
    auto capturer = X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
    ASSERT_NE(capturer, nullptr);
    Capture capture;
    capturer->Start(&capture);
    ASSERT_TRUE(capturer->SelectSource(static_cast<DesktopCapturer::SourceId>(window.id())));
    capturer->CaptureFrame();
    ASSERT_EQ(capture.result, DesktopCapturer::Result::SUCCESS);
    ExpectShownQuadrants(*capture.frame, 0, 0, 161, 97, shown);
}

INSTANTIATE_TEST_SUITE_P(SharedMemory, X11DesktopCapturerTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Shm" : "GetImage"; });

// The connection breaks at each of its first requests in turn, most of them inside XOpenDisplay,
// whose own handler would end the process: a display lost while it is opened makes no capturer,
// one lost after that fails its capture for good, whether it is used at once or let go of at
// once (as a check for a display does). Nothing is left that would keep the next capturer from
// working.
TEST(X11DesktopCapturerOpening, ADisplayLostWhileItIsOpenedMakesNoCapturerAndEndsNothing) {
    X11TestDisplay display(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(display.ok()) << display.error();
    X11TestProxy proxy(display.name());
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    setenv("DISPLAY", proxy.name().c_str(), 1);
    for (const bool used : {true, false}) {
        for (int request = 1; request <= 10; ++request) {
            SCOPED_TRACE(std::string(used ? "used" : "let go of") + ", cut at request " +
                         std::to_string(request));
            proxy.Break(proxy.connections() + 1, request, X11TestProxy::Fault::kCut);
            auto capturer = X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
            // No connection is opened without a request.
            if (request == 1) {
                EXPECT_EQ(capturer, nullptr);
            }
            if (capturer == nullptr || !used) {
                continue;
            }
            Capture capture;
            capturer->Start(&capture);
            for (int i = 0; i < 3 && capture.result != DesktopCapturer::Result::ERROR_PERMANENT;
                 ++i) {
                capturer->CaptureFrame();
            }
            EXPECT_EQ(capture.result, DesktopCapturer::Result::ERROR_PERMANENT);
            EXPECT_TRUE(proxy.WaitForFault(std::chrono::seconds(0)));
        }
    }

    setenv("DISPLAY", display.name().c_str(), 1);
    std::shared_ptr<Capture> capture = std::make_shared<Capture>();
    ASSERT_TRUE(EndsWithin(
        [capture] {
            auto capturer = X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
            if (capturer == nullptr) return;
            capturer->Start(capture.get());
            capturer->CaptureFrame();
        },
        kEndLimit));
    EXPECT_EQ(capture->result, DesktopCapturer::Result::SUCCESS);
    unsetenv("DISPLAY");
}

// An opening that the server does not answer, at the connection's set-up or at any request made
// while the display is opened, is given up two seconds after it started by the kit clock, not a
// moment before, and makes no capturer. Until it ends, every other opening of that display is
// refused at once, without a connection; once the server answers, the display opens again.
TEST(X11DesktopCapturerOpening, AnOpeningItsServerDoesNotAnswerIsGivenUpAfterTwoSeconds) {
    X11TestDisplay display(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(display.ok()) << display.error();
    X11TestProxy proxy(display.name());
    ASSERT_TRUE(proxy.ok()) << proxy.error();
    setenv("DISPLAY", proxy.name().c_str(), 1);
    int opening_requests = 0;
    {
        auto capturer = X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
        ASSERT_NE(capturer, nullptr);
        opening_requests = proxy.requests(proxy.connections());
    }
    ASSERT_GT(opening_requests, 1);
    ScopedFakeClock clock;
    for (int request = 0; request <= opening_requests; ++request) {
        SCOPED_TRACE(request == 0 ? std::string("stalled at the set-up")
                                  : "stalled at request " + std::to_string(request));
        const int connection = proxy.connections() + 1;
        proxy.Break(connection, request, X11TestProxy::Fault::kStall);
        const std::shared_future<bool> opened = OpenInBackground();
        ASSERT_TRUE(proxy.WaitForFault());
        clock.AdvanceTime(TimeDelta::Millis(1999));
        X11DesktopCapturer::WaitForDeadlinesForTesting();
        EXPECT_EQ(opened.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        clock.AdvanceTime(TimeDelta::Millis(1));
        ASSERT_EQ(opened.wait_for(kEndLimit), std::future_status::ready);
        EXPECT_FALSE(opened.get());

        EXPECT_EQ(X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault()), nullptr);
        EXPECT_EQ(proxy.connections(), connection);

        proxy.Resume(connection);
        std::unique_ptr<X11DesktopCapturer> capturer;
        const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
        while (capturer == nullptr && std::chrono::steady_clock::now() < deadline) {
            capturer = X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
            if (capturer == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_NE(capturer, nullptr);
        Capture capture;
        capturer->Start(&capture);
        capturer->CaptureFrame();
        EXPECT_EQ(capture.result, DesktopCapturer::Result::SUCCESS);
    }
    unsetenv("DISPLAY");
}

// An 8-bit screen, whose server's default visual is PseudoColor: the whole screen, and a window
// of each of the screen's visual classes with a colormap of its own, show the colours that the
// colormaps give their pixels.
TEST(X11DesktopCapturerVisuals, AnEightBitScreenShowsTheColoursOfItsColormaps) {
    X11TestDisplay display(321, 241, true, 8);
    ASSERT_TRUE(display.ok()) << display.error();
    setenv("DISPLAY", display.name().c_str(), 1);
    constexpr int kWidth = 161;
    constexpr int kHeight = 97;
    auto capturer = X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault());
    ASSERT_NE(capturer, nullptr);
    Capture capture;
    capturer->Start(&capture);
    {
        SCOPED_TRACE("the whole screen");
        X11TestWindow window(display.name(), 40, 30, kWidth, kHeight);
        ASSERT_TRUE(window.ok());
        const std::vector<uint32_t> shown = PaintShownQuadrants(window, kWidth, kHeight);
        capturer->CaptureFrame();
        ASSERT_EQ(capture.result, DesktopCapturer::Result::SUCCESS);
        EXPECT_EQ(capture.frame->size().width(), 321);
        ExpectShownQuadrants(*capture.frame, 40, 30, kWidth, kHeight, shown);
    }
    const std::pair<const char*, int> classes[] = {
        {"StaticGray", kStaticGray},   {"GrayScale", kGrayScale}, {"StaticColor", kStaticColor},
        {"PseudoColor", kPseudoColor}, {"TrueColor", kTrueColor}, {"DirectColor", kDirectColor},
    };
    for (const auto& [name, visual_class] : classes) {
        SCOPED_TRACE(std::string("a window of an 8-bit ") + name + " visual");
        X11TestWindow window(display.name(), 40, 30, kWidth, kHeight, visual_class);
        ASSERT_TRUE(window.ok());
        const std::vector<uint32_t> shown = PaintShownQuadrants(window, kWidth, kHeight);
        ASSERT_TRUE(capturer->SelectSource(static_cast<DesktopCapturer::SourceId>(window.id())));
        capturer->CaptureFrame();
        ASSERT_EQ(capture.result, DesktopCapturer::Result::SUCCESS);
        ExpectShownQuadrants(*capture.frame, 0, 0, kWidth, kHeight, shown);
    }
    unsetenv("DISPLAY");
}

TEST(X11DesktopCapturerWithoutDisplay, NoCapturerIsMade) {
    unsetenv("DISPLAY");
    EXPECT_EQ(X11DesktopCapturer::Create(DesktopCaptureOptions::CreateDefault()), nullptr);
    EXPECT_EQ(DesktopCapturer::CreateGenericCapturer(DesktopCaptureOptions::CreateDefault()),
              nullptr);
}

}  // namespace
}  // namespace webrtc
