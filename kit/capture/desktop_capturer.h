// Captures a screen or a window on request, one picture per CaptureFrame() call.
//
//   auto capturer = DesktopCapturer::CreateGenericCapturer(DesktopCaptureOptions::CreateDefault());
//   if (!capturer) { /* no display here */ }
//   capturer->SelectSource(0);          // 0: the whole screen
//   capturer->Start(&callback);
//   capturer->CaptureFrame();           // callback.OnCaptureResult(...) before it returns
#ifndef KIT_CAPTURE_DESKTOP_CAPTURER_H_
#define KIT_CAPTURE_DESKTOP_CAPTURER_H_

#include <cstdint>
#include <functional>
#include <memory>

#include "kit/capture/desktop_capture_options.h"
#include "kit/capture/desktop_frame.h"

namespace webrtc {

// A system picker through which the user chooses what to capture. X11 has none; capturers of
// other kinds (and fakes in tests) may offer one.
class DelegatedSourceListController {
public:
    class Observer {
    public:
        virtual void OnSelection() = 0;
        virtual void OnCancelled() = 0;
        virtual void OnError() = 0;

    protected:
        virtual ~Observer() = default;
    };

    virtual void Observe(Observer* observer) = 0;
    virtual void EnsureVisible() = 0;

protected:
    virtual ~DelegatedSourceListController() = default;
};

class DesktopCapturer {
public:
    enum class Result { SUCCESS, ERROR_TEMPORARY, ERROR_PERMANENT };
    using SourceId = int64_t;

    class Callback {
    public:
        virtual void OnFrameCaptureStart() {}
        // A frame only with SUCCESS.
        virtual void OnCaptureResult(Result result, std::unique_ptr<DesktopFrame> frame) = 0;

    protected:
        virtual ~Callback() = default;
    };

    virtual ~DesktopCapturer() = default;

    virtual void Start(Callback* callback) = 0;
    virtual void SetMaxFrameRate(uint32_t /*max_frame_rate*/) {}
    virtual DelegatedSourceListController* GetDelegatedSourceListController() { return nullptr; }
    // What to capture: 0 for the whole screen, otherwise a window. False when it does not exist.
    virtual bool SelectSource(SourceId id) = 0;
    // Captures once and reports the result to the callback on the calling thread, before it
    // returns.
    virtual void CaptureFrame() = 0;
    // From any thread, before the capturer is destroyed: later CaptureFrame() calls report
    // ERROR_PERMANENT without capturing, and one under way that is still waiting on the system
    // after a short grace (a display server that stopped answering) returns at once, what it
    // was capturing given up for good. Returns after the grace at the latest.
    virtual void Interrupt() {}

    // A capturer of the screen and its windows; null when no display can be opened.
    static std::unique_ptr<DesktopCapturer> CreateGenericCapturer(
        const DesktopCaptureOptions& options);
};

using DesktopCapturerFactory =
    std::function<std::unique_ptr<DesktopCapturer>(const DesktopCaptureOptions&)>;

// Makes CreateGenericCapturer use `factory` until it is called again with an empty function.
// For tests.
void SetDesktopCapturerFactoryForTesting(DesktopCapturerFactory factory);

}  // namespace webrtc

#endif  // KIT_CAPTURE_DESKTOP_CAPTURER_H_
