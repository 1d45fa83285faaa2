/*
 * Captures a screen or window on its own thread and hands on I420 frames fitted into the
 * configured box. run() paces itself and calls CaptureFrame(), whose result comes back through
 * OnCaptureResult() to deliver(), which converts, scales and calls the data callback. The phase,
 * changed under the mutex, tells set_enabled() how far the thread has got, so pausing can wait for
 * pacing and delivery but not for the display. Teardown clears the running flag, wakes or
 * interrupts whatever the thread waits on, and joins it before the capturer goes.
 */
#include "media/devices/desktop_capturer_module.hpp"

#include <libyuv/convert.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>

#include <wrtc/utils/json.hpp>

#include "exceptions/exceptions.hpp"
#include "kit/base/logging.h"
#include "media/devices/device_metadata.hpp"
#include "media/video_sink.hpp"
#include "utils/glib_loop_manager.hpp"

namespace sonorix::media::devices {

namespace {

constexpr const char* kSourceName = "Screen / Window";
constexpr const char* kThreadName = "DesktopCapturerModule";

// Shared by the probe in is_supported() and the constructor, so both ask for the same kind of
// capturer.
webrtc::DesktopCaptureOptions capture_options() {
    auto options = webrtc::DesktopCaptureOptions::CreateDefault();
    options.set_allow_iosurface(true);
    options.set_allow_sck_capturer(true);
    options.set_allow_sck_system_picker(true);
    options.set_detect_updated_region(true);
    return options;
}

int64_t read_source_id(const std::string& input) {
    try {
        return wrtc::utils::json::parse(input)["id"].get<int64_t>();
    } catch (const std::exception&) {
        throw MediaDeviceError("Invalid device metadata");
    }
}

// Even sides let deliver() halve them exactly for the chroma planes. 7 gives 6; 1 gives 0, which
// is raised to 2 so that no plane is empty.
int even_at_least_two(int value) {
    return std::max(value - value % 2, 2);
}

} // namespace

bool DesktopCapturerModule::is_supported() {
    // Makes a real capturer and drops it at once; the answer is not cached, so each call repeats
    // that work.
    return webrtc::DesktopCapturer::CreateGenericCapturer(capture_options()) != nullptr;
}

std::vector<DeviceInfo> DesktopCapturerModule::get_sources() {
    return {{kSourceName, screen_metadata()}};
}

std::pair<int, int> DesktopCapturerModule::fit(int width, int height, int boxWidth,
                                               int boxHeight) {
    int fittedWidth = boxWidth;
    int fittedHeight = boxHeight;
    // An empty picture has no aspect ratio, and its zero side could become a divisor below, so the
    // box itself is used.
    if (width <= 0 || height <= 0) {
        return {even_at_least_two(boxWidth), even_at_least_two(boxHeight)};
    }
    // Products of sizes below 8192 (the largest described) and 65536 (the largest picture)
    // stay within 32 bits.
    if (int64_t{height} * boxWidth >= int64_t{width} * boxHeight) {
        // The picture is relatively at least as tall as the box, so its height fills it: 1080 ×
        // 1920 in 1280 × 720 gives a width of 1080 · 720 / 1920 = 405, then 404 to be even.
        fittedWidth = static_cast<int>(int64_t{width} * boxHeight / height);
    } else {
        // The picture is relatively wider, so its width fills the box: 2560 × 1080 in 1280 × 720
        // gives a height of 1080 · 1280 / 2560 = 540.
        fittedHeight = static_cast<int>(int64_t{height} * boxWidth / width);
    }
    return {even_at_least_two(fittedWidth), even_at_least_two(fittedHeight)};
}

DesktopCapturerModule::DesktopCapturerModule(const VideoDescription& description, BaseSink* sink,
                                             const wrtc::utils::PacingClock& clock)
    : io::BaseIO(sink),
      io::BaseReader(sink),
      wrtc::utils::SyncHelper(
          std::chrono::nanoseconds(sink != nullptr ? sink->frame_time() : 0), clock),
      capturer(webrtc::DesktopCapturer::CreateGenericCapturer(capture_options())),
      config(description) {
    if (capturer == nullptr) {
        throw MediaDeviceError("Unsupported platform for desktop capture");
    }
    // A window that is not there must not turn into a capture of the whole screen.
    if (!capturer->SelectSource(read_source_id(description.input))) {
        throw MediaDeviceError("Screen source not found");
    }
    capturer->SetMaxFrameRate(description.fps);
}

DesktopCapturerModule::~DesktopCapturerModule() {
    // Tells whether open() took a loop manager instance, so that one is given back only if it was
    // taken.
    const bool wasOpen = running.exchange(false);
    {
        // Taking the mutex closes the gap in which run() has tested the flag but is not yet
        // waiting; a wake-up sent in that gap would be lost and the join below would hang.
        std::lock_guard lock(mutex);
        wake.notify_all();
    }
    // At a low frame rate the thread may be pacing for most of a second, and a display server
    // that stopped answering would hold its capture for as long as it stays silent.
    interrupt();
    capturer->Interrupt();
    if (!thread.empty()) {
        thread.Finalize();
    }
    if (wasOpen) {
        utils::GLibLoopManager::remove_instance();
    }
    capturer.reset();
}

void DesktopCapturerModule::open() {
    if (running.exchange(true)) {
        return;
    }
    utils::GLibLoopManager::add_instance();
    capturer->Start(this);
    if (auto* picker = capturer->GetDelegatedSourceListController()) {
        picker->Observe(this);
        picker->EnsureVisible();
    }
    // The pacing clock is aligned while there is no capture thread that could be using it.
    synchronize_time();
    {
        std::lock_guard lock(mutex);
        // From here on set_enabled(false) waits until the new thread has reached its parking test.
        phase = Phase::PACING;
    }
    // The first capture is made on the capture thread too: open() may be called with the
    // stream manager's lock held, which delivering a frame takes.
    thread = webrtc::PlatformThread::SpawnJoinable(
        [this] { run(); }, kThreadName,
        webrtc::ThreadAttributes().SetPriority(webrtc::ThreadPriority::kRealtime));
}

bool DesktopCapturerModule::set_enabled(bool value) {
    // The flag changes under the mutex because run() and OnCaptureResult() test it there;
    // otherwise a picture could pass the test and be delivered after disabling had returned.
    // Disabling must not be done from inside a delivery, or while holding a lock that a delivery
    // needs, since it waits for that delivery to end.
    std::unique_lock lock(mutex);
    const bool changed = BaseReader::set_enabled(value);
    wake.notify_all();
    if (!value) {
        // Returns once the thread neither paces nor delivers: the pacing clock is not in use, and
        // nothing is captured or delivered from now on. A capture already waiting on the display
        // is not waited for (its server may have stopped answering): its picture is dropped.
        wake.wait(lock, [this] { return phase == Phase::PARKED || phase == Phase::CAPTURING; });
    }
    return changed;
}

void DesktopCapturerModule::run() {
    bool first = true;
    while (running) {
        {
            std::unique_lock lock(mutex);
            if (!enabled || failed) {
                phase = Phase::PARKED;
                wake.notify_all();
                // After a permanent error this stays false even when the module is enabled again,
                // so only the destructor ends the wait.
                wake.wait(lock, [this] { return !running || (enabled && !failed); });
                if (!running) {
                    break;
                }
            }
            phase = Phase::PACING;
        }
        // The very first picture is captured without waiting a frame duration. After a later pause
        // the thread paces again before it captures.
        if (!first) {
            wait_next_frame();
        }
        first = false;
        {
            std::lock_guard lock(mutex);
            // Disabled while it paced: parks without capturing.
            if (!running || !enabled || failed) {
                continue;
            }
            phase = Phase::CAPTURING;
        }
        // Called without the mutex, because OnCaptureResult() takes it and would deadlock if the
        // result is reported from within this call.
        capturer->CaptureFrame();
    }
    // Leaving the loop counts as parked too, so that a set_enabled(false) still waiting is
    // released.
    std::lock_guard lock(mutex);
    phase = Phase::PARKED;
    wake.notify_all();
}

void DesktopCapturerModule::OnCaptureResult(webrtc::DesktopCapturer::Result result,
                                            std::unique_ptr<webrtc::DesktopFrame> frame) {
    {
        std::lock_guard lock(mutex);
        // A capture that the destructor interrupted fails, which is no end of the stream; one
        // that ends while the module is disabled is dropped.
        if (!enabled || !running) {
            return;
        }
        // The test above and this change share one lock: disabling comes either before both, and
        // the picture is dropped, or after both, and it waits for the delivery.
        phase = Phase::DELIVERING;
    }
    // Runs unlocked, since deliver() takes the mutex itself on a permanent error.
    deliver(result, std::move(frame));
    std::lock_guard lock(mutex);
    phase = Phase::PACING;
    wake.notify_all();
}

void DesktopCapturerModule::deliver(webrtc::DesktopCapturer::Result result,
                                    std::unique_ptr<webrtc::DesktopFrame> frame) {
    if (result == webrtc::DesktopCapturer::Result::ERROR_PERMANENT) {
        RTC_LOG(LS_WARNING) << "Screen capture failed for good";
        {
            std::lock_guard lock(mutex);
            failed = true;
        }
        eofCallback();
        return;
    }
    // A passing error or a missing frame costs just this picture; run() tries again at the next
    // frame time.
    if (result != webrtc::DesktopCapturer::Result::SUCCESS || frame == nullptr) {
        return;
    }
    auto* videoSink = dynamic_cast<VideoSink*>(sink);
    std::optional<VideoDescription> current = videoSink != nullptr ? videoSink->get_config()
                                                                   : std::nullopt;
    if (!current) {
        return;
    }
    const int width = frame->size().width();
    const int height = frame->size().height();
    // Fits into the box from the description, not the sink's current size. Otherwise each fit
    // would start from the last result, and a window that became narrow and then wide again could
    // not regain the full box.
    const auto [fittedWidth, fittedHeight] = fit(width, height, config.width, config.height);
    if (current->width != fittedWidth || current->height != fittedHeight) {
        current->width = static_cast<int16_t>(fittedWidth);
        current->height = static_cast<int16_t>(fittedHeight);
        videoSink->set_config(current);
    }

    // A 1920 × 1200 picture in a 1280 × 720 box is fitted to 1152 × 720: 829440 luma bytes and two
    // chroma planes of 576 × 360 = 207360, so 1244160 in all.
    const int halfWidth = fittedWidth / 2;
    const int halfHeight = fittedHeight / 2;
    const size_t lumaBytes = static_cast<size_t>(fittedWidth) * fittedHeight;
    const size_t chromaBytes = static_cast<size_t>(halfWidth) * halfHeight;
    io::FrameBuffer output(lumaBytes + 2 * chromaBytes);
    uint8_t* y = output.data();
    uint8_t* u = y + lumaBytes;
    uint8_t* v = u + chromaBytes;
    // Fitted sides are even, so a picture of the same size is even too and can be converted
    // straight into the output.
    if (fittedWidth == width && fittedHeight == height) {
        libyuv::ARGBToI420(frame->data(), frame->stride(), y, fittedWidth, u, halfWidth, v,
                           halfWidth, width, height);
    } else {
        // The captured picture may have odd sides, so its chroma planes round up: a width of 1367
        // needs 684 samples per row.
        const int chromaWidth = (width + 1) / 2;
        const int chromaHeight = (height + 1) / 2;
        std::vector<uint8_t> captured(static_cast<size_t>(width) * height +
                                      2 * static_cast<size_t>(chromaWidth) * chromaHeight);
        uint8_t* cy = captured.data();
        uint8_t* cu = cy + static_cast<size_t>(width) * height;
        uint8_t* cv = cu + static_cast<size_t>(chromaWidth) * chromaHeight;
        libyuv::ARGBToI420(frame->data(), frame->stride(), cy, width, cu, chromaWidth, cv,
                           chromaWidth, width, height);
        libyuv::I420Scale(cy, width, cu, chromaWidth, cv, chromaWidth, width, height, y,
                          fittedWidth, u, halfWidth, v, halfWidth, fittedWidth, fittedHeight,
                          libyuv::kFilterBox);
    }
    dataCallback(std::move(output),
                 wrtc::models::FrameData(0, webrtc::kVideoRotation_0,
                                         static_cast<uint16_t>(fittedWidth),
                                         static_cast<uint16_t>(fittedHeight)));
}

void DesktopCapturerModule::OnSelection() {}

// Ends the stream without setting the failed flag, so the capture thread is not parked by it.
void DesktopCapturerModule::OnCancelled() {
    eofCallback();
}

void DesktopCapturerModule::OnError() {
    eofCallback();
}

} // namespace sonorix::media::devices
