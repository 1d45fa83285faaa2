#include "kit/capture/x11_close.h"

// Xlib's interface for writing extensions; it defines macros (min, max, Data, ...) that must not
// reach other code, so this file holds nothing else.
#include <X11/Xlibint.h>

namespace webrtc {
namespace x11 {

void CloseWithoutWaiting(Display* display) {
    Display* dpy = display;
    // XCloseDisplay frees the screens' default graphics contexts with a request each; their
    // memory here is all that is left of them once the server has let go of the connection.
    for (int i = 0; dpy->screens != nullptr && i < dpy->nscreens; ++i) {
        GC gc = dpy->screens[i].default_gc;
        if (gc == nullptr) continue;
        _XFreeExtData(gc->ext_data);
        Xfree(gc);
        dpy->screens[i].default_gc = nullptr;
    }
    // Marked as closing, XCloseDisplay skips its requests and the extensions' close hooks (no
    // extension library keeps data of its own on these connections; XKB's, which Xlib sets up,
    // goes with the display) and only disconnects and frees the display.
    dpy->flags = dpy->flags | XlibDisplayClosing;  // volatile: no compound assignment
    XCloseDisplay(dpy);
}

}  // namespace x11
}  // namespace webrtc
