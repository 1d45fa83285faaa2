#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <wrtc/utils/sync_helper.hpp>

#include "io/base_io.hpp"
#include "kit/base/platform_thread.h"
#include "kit/capture/desktop_capturer.h"
#include "media/base_sink.hpp"
#include "media/devices/device_info.hpp"
#include "media/media_description.hpp"

namespace sonorix::media::devices {

// The reader behind a screen description: captures the screen or a window (the metadata's `id`:
// 0 for the whole screen, otherwise an X window id) once per frame duration of the sink, fits
// each picture into the described size keeping its aspect ratio, converts it to I420 and
// delivers it. The sink's configured size follows the fitted pictures.
//
// Pausing parks the capture thread: a disabled module captures and delivers nothing, and
// disabling returns once the thread neither paces nor delivers, so that the pacing clock may then
// be re-aligned. It never waits for a capture under way, which a display server that stopped
// answering would hold for as long as it stays silent: that capture's picture is dropped. A
// permanent capture error, or a cancelled or failed source picker, ends the stream through the
// end-of-stream callback; after a permanent error nothing more is captured. Destroying the
// module interrupts a capture in progress instead of waiting for it; that is no end of the
// stream.
class DesktopCapturerModule final : public io::BaseReader,
                                    public wrtc::utils::SyncHelper,
                                    public webrtc::DesktopCapturer::Callback,
                                    public webrtc::DelegatedSourceListController::Observer {
public:
    // Whether a capturer can be made here (a display can be opened).
    static bool is_supported();
    // The one source, "Screen / Window", with metadata {"id":0,"display_id":0}.
    static std::vector<DeviceInfo> get_sources();

    // Throws MediaDeviceError "Invalid device metadata" (no integer `id`), "Screen source not
    // found" (no window of that id) and "Unsupported platform for desktop capture" (no display).
    DesktopCapturerModule(const VideoDescription& description, BaseSink* sink,
                          const wrtc::utils::PacingClock& clock = wrtc::utils::PacingClock::steady());
    ~DesktopCapturerModule() override;

    // Starts capturing on the capture thread; a second call does nothing.
    void open() override;
    bool set_enabled(bool enabled) override;

    void OnCaptureResult(webrtc::DesktopCapturer::Result result,
                         std::unique_ptr<webrtc::DesktopFrame> frame) override;
    void OnSelection() override;
    void OnCancelled() override;
    void OnError() override;

    // The size of a width × height picture fitted into a boxWidth × boxHeight box with its
    // aspect ratio kept, each side rounded down to an even number and at least 2.
    static std::pair<int, int> fit(int width, int height, int boxWidth, int boxHeight);

private:
    // Where the capture thread is.
    enum class Phase {
        PARKED,      // not running, or waiting to be enabled: captures nothing
        PACING,      // waiting for its next frame time, or about to capture or park
        CAPTURING,   // in a capture, which may wait on the display
        DELIVERING,  // handing a picture or the end of the stream on
    };

    void run();
    void deliver(webrtc::DesktopCapturer::Result result,
                 std::unique_ptr<webrtc::DesktopFrame> frame);

    std::unique_ptr<webrtc::DesktopCapturer> capturer;
    VideoDescription config;

    std::mutex mutex;  // guards the two below and the changes of the enabled flag
    std::condition_variable wake;
    Phase phase = Phase::PARKED;
    bool failed = false;  // a permanent error was reported
    webrtc::PlatformThread thread;
};

} // namespace sonorix::media::devices
