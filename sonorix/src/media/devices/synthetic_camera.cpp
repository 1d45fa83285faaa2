/*
 * Generates a moving test pattern on a thread of its own and hands each picture to a delegate. The
 * backend answers questions about one fixed camera id and makes a capturer for it. Starting the
 * capturer sets up the pacing and spawns the thread, which draws, delivers and waits in turn.
 * Stopping clears a flag, interrupts the wait and joins the thread, and a new start does the same
 * first.
 */
#include "media/devices/synthetic_camera.hpp"

#include <linux/videodev2.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>

#include "kit/base/platform_thread.h"

namespace sonorix::media::devices {

namespace {

struct Yuv {
    uint8_t y, u, v;
};

// White, yellow, cyan, green, magenta, red, blue, black in limited-range BT.601.
constexpr std::array<Yuv, 8> kBars = {{{235, 128, 128},
                                       {210, 16, 146},
                                       {170, 166, 16},
                                       {145, 54, 34},
                                       {106, 202, 222},
                                       {81, 90, 240},
                                       {41, 240, 110},
                                       {16, 128, 128}}};
constexpr int kScrollPerFrame = 4;
constexpr double kMinFps = 1;
constexpr double kMaxFps = 60;
constexpr std::array<std::pair<int, int>, 5> kSizes = {
    {{320, 240}, {640, 360}, {640, 480}, {1280, 720}, {1920, 1080}}};
constexpr int kActiveSize = 2; // 640 × 480

CameraFormat format_of(const std::pair<int, int>& size) {
    return CameraFormat{size.first, size.second, V4L2_PIX_FMT_YUV420, {{kMinFps, kMaxFps}}};
}

// Keeps references to the delegate and the clock, so both must outlive it. The delegate is called
// on the capture thread.
class SyntheticCapturer final : public CameraCapturer {
public:
    SyntheticCapturer(CameraCaptureDelegate& delegate, const wrtc::utils::PacingClock& clock)
        : delegate_(delegate), clock_(clock) {}
    ~SyntheticCapturer() override { stop(); }

    std::optional<std::string> start(const CameraFormat& format, int fps) override {
        stop();
        // Also keeps a zero fps away from the division below. At 30 fps the frame duration comes
        // to 33,333,333 ns.
        if (format.width <= 0 || format.height <= 0 || fps <= 0) {
            return "invalid format";
        }
        // Set before the thread exists; otherwise its loop could find the flag false and end
        // without a picture.
        running_ = true;
        // A pacing of its own per start: stopping interrupts it for good.
        pacing_.emplace(std::chrono::nanoseconds(std::chrono::seconds(1)) / fps, clock_);
        thread_ = webrtc::PlatformThread::SpawnJoinable([this, format] { run(format); },
                                                        "SyntheticCamera");
        return std::nullopt;
    }

    // The flag is cleared before the interrupt, so the thread finds it false when its wait ends.
    // Does nothing to a capturer that was never started.
    void stop() override {
        running_ = false;
        if (pacing_) {
            pacing_->interrupt();
        }
        if (!thread_.empty()) {
            thread_.Finalize();
        }
        // Only after the join, because the thread uses the pacing until it ends.
        pacing_.reset();
    }

private:
    void run(const CameraFormat& format) {
        pacing_->synchronize_time();
        for (uint64_t frame = 0; running_; ++frame) {
            const auto picture = webrtc::I420Buffer::Create(format.width, format.height);
            if (picture == nullptr) {
                return;
            }
            SyntheticCameraBackend::draw(*picture, frame);
            delegate_.on_frame(*picture, webrtc::kVideoRotation_0);
            pacing_->wait_next_frame();
        }
    }

    CameraCaptureDelegate& delegate_;
    const wrtc::utils::PacingClock& clock_;
    std::atomic<bool> running_{false};
    std::optional<wrtc::utils::SyncHelper> pacing_;
    webrtc::PlatformThread thread_;
};

} // namespace

std::vector<CameraDevice> SyntheticCameraBackend::devices() {
    return {{kUniqueId, kName}};
}

std::vector<CameraFormat> SyntheticCameraBackend::supported_formats(const std::string& uniqueId) {
    std::vector<CameraFormat> formats;
    if (uniqueId == kUniqueId) {
        for (const auto& size : kSizes) {
            formats.push_back(format_of(size));
        }
    }
    return formats;
}

std::optional<CameraFormat> SyntheticCameraBackend::active_format(const std::string& uniqueId) {
    if (uniqueId != kUniqueId) {
        return std::nullopt;
    }
    return format_of(kSizes[kActiveSize]);
}

std::unique_ptr<CameraCapturer> SyntheticCameraBackend::make_capturer(
    const std::string& uniqueId, CameraCaptureDelegate& delegate,
    const wrtc::utils::PacingClock& clock) {
    if (uniqueId != kUniqueId) {
        return nullptr;
    }
    return std::make_unique<SyntheticCapturer>(delegate, clock);
}

// The picture depends only on its size and the frame number. Bars fill the luma and chroma planes
// first, then the square is written over them.
void SyntheticCameraBackend::draw(webrtc::I420Buffer& picture, uint64_t frame) {
    const int width = picture.width();
    const int height = picture.height();
    const int chromaWidth = (width + 1) / 2;
    const int chromaHeight = (height + 1) / 2;
    const auto shift = static_cast<uint64_t>(kScrollPerFrame) * frame;
    // The bar at luma column x. At width 640 a bar is 80 pixels wide: in frame 0 column 80 gives
    // 80 * 8 / 640 = 1, yellow; in frame 20 the shift is 80, so column 0 is yellow and the bars
    // have moved left.
    const auto bar = [&](int x) {
        return kBars[((static_cast<uint64_t>(x) + shift) % static_cast<uint64_t>(width)) *
                     kBars.size() / static_cast<uint64_t>(width)];
    };
    for (int row = 0; row < height; ++row) {
        uint8_t* y = picture.MutableDataY() + row * picture.StrideY();
        for (int x = 0; x < width; ++x) y[x] = bar(x).y;
    }
    for (int row = 0; row < chromaHeight; ++row) {
        uint8_t* u = picture.MutableDataU() + row * picture.StrideU();
        uint8_t* v = picture.MutableDataV() + row * picture.StrideV();
        for (int x = 0; x < chromaWidth; ++x) {
            const Yuv colour = bar(std::min(2 * x, width - 1));
            u[x] = colour.u;
            v[x] = colour.v;
        }
    }
    // The square: an eighth of the height, moving down one line a frame.
    const int side = std::max(height / 8, 2);
    // At height 480 the side is 60, so top runs from 0 to 419 and frame 420 starts again at 0. The
    // lower bound of 1 avoids a remainder by zero when the square is as tall as the picture.
    const int top = static_cast<int>(frame % static_cast<uint64_t>(std::max(height - side, 1)));
    const int left = (width - side) / 2;
    for (int row = top; row < std::min(top + side, height); ++row) {
        std::memset(picture.MutableDataY() + row * picture.StrideY() + std::max(left, 0), 235,
                    static_cast<size_t>(std::min(side, width)));
    }
    // Chroma rows are rounded outwards to cover the square: luma rows 3 to 62 take chroma rows 1
    // to 31. The value 128 is neutral, which removes the bar's colour.
    for (int row = top / 2; row < std::min((top + side + 1) / 2, chromaHeight); ++row) {
        const int chromaLeft = std::max(left, 0) / 2;
        const auto count = static_cast<size_t>(std::min((side + 1) / 2, chromaWidth - chromaLeft));
        std::memset(picture.MutableDataU() + row * picture.StrideU() + chromaLeft, 128, count);
        std::memset(picture.MutableDataV() + row * picture.StrideV() + chromaLeft, 128, count);
    }
}

} // namespace sonorix::media::devices
