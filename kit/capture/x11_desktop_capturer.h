// Screen and window capture on an X11 display: the whole default screen (source 0) or one
// window (source = its X window id), read with the shared-memory extension where the server
// offers it and with plain XGetImage otherwise. The cursor is not drawn into the pictures.
//
// Each capturer has a connection of its own. Xlib's error handlers are set, before the first
// connection is opened, so that an error on these connections never ends the process: a display
// lost while it is being opened makes no capturer, a failed request gives ERROR_TEMPORARY, a
// window that is gone or a connection that is lost gives ERROR_PERMANENT. A capture waiting on a
// server that stopped answering ends when the capturer is interrupted, which gives the
// connection up.
#ifndef KIT_CAPTURE_X11_DESKTOP_CAPTURER_H_
#define KIT_CAPTURE_X11_DESKTOP_CAPTURER_H_

#include <memory>

#include "kit/capture/desktop_capturer.h"

namespace webrtc {

class X11DesktopCapturer final : public DesktopCapturer {
public:
    // Opens the display that DISPLAY names; null when that fails.
    static std::unique_ptr<X11DesktopCapturer> Create(const DesktopCaptureOptions& options);
    ~X11DesktopCapturer() override;

    void Start(Callback* callback) override;
    bool SelectSource(SourceId id) override;
    void CaptureFrame() override;
    void Interrupt() override;

    // Whether pictures are read through shared memory (known after the first capture).
    bool UsesSharedMemory() const;

private:
    struct Connection;
    explicit X11DesktopCapturer(std::unique_ptr<Connection> connection);

    std::unique_ptr<Connection> connection_;
    Callback* callback_ = nullptr;
};

}  // namespace webrtc

#endif  // KIT_CAPTURE_X11_DESKTOP_CAPTURER_H_
