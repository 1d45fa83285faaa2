// Screen and window capture on an X11 display: the whole default screen (source 0) or one
// window (source = its X window id), read with the shared-memory extension where the server
// offers it and with plain XGetImage otherwise, in their colours whatever the visual's class (the
// colormap is read for every class but TrueColor). The cursor is not drawn into the pictures.
//
// Each capturer has a connection of its own. Xlib's error handlers are set, before the first
// connection is opened, so that an error on these connections never ends the process: a display
// lost while it is being opened makes no capturer, a failed request gives ERROR_TEMPORARY, a
// window that is gone or a connection that is lost gives ERROR_PERMANENT.
//
// A server that stops answering holds nothing for long: an opening it does not answer within two
// seconds makes no capturer (and later ones are refused at once until it answers or goes), a
// capture waiting on it ends a second after the capturer is interrupted, which gives the
// connection up, and a capturer is let go of without a word to its server.
#ifndef KIT_CAPTURE_X11_DESKTOP_CAPTURER_H_
#define KIT_CAPTURE_X11_DESKTOP_CAPTURER_H_

#include <memory>

#include "kit/capture/desktop_capturer.h"

namespace webrtc {

class X11DesktopCapturer final : public DesktopCapturer {
public:
    // Opens the display that DISPLAY names; null when that fails or its server does not answer.
    static std::unique_ptr<X11DesktopCapturer> Create(const DesktopCaptureOptions& options);
    ~X11DesktopCapturer() override;

    void Start(Callback* callback) override;
    bool SelectSource(SourceId id) override;
    void CaptureFrame() override;
    void Interrupt() override;

    // Whether pictures are read through shared memory (known after the first capture).
    bool UsesSharedMemory() const;

    // For tests: returns once every time limit that the kit clock has made due has been dealt
    // with (the limits follow the kit clock, which a test may fake).
    static void WaitForDeadlinesForTesting();

private:
    struct Connection;
    explicit X11DesktopCapturer(std::unique_ptr<Connection> connection);

    std::unique_ptr<Connection> connection_;
    Callback* callback_ = nullptr;
};

}  // namespace webrtc

#endif  // KIT_CAPTURE_X11_DESKTOP_CAPTURER_H_
