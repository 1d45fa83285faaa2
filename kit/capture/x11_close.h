// Closing an X11 connection without a word to its server.
//
// XCloseDisplay makes round trips, which wait for as long as a server that stopped answering is
// silent, and it takes the display's lock, which Xlib keeps for good for the thread that met a
// lost connection (XCloseDisplay from any other thread then waits for ever). Nothing needs to be
// said: the server frees whatever a client held, shared-memory segments included, when its
// connection closes. This frees everything Xlib keeps for the display and closes its socket, with
// no request and no lock, whether the connection is healthy, lost or was lost while it was being
// opened.
#ifndef KIT_CAPTURE_X11_CLOSE_H_
#define KIT_CAPTURE_X11_CLOSE_H_

#include <X11/Xlib.h>

namespace webrtc {
namespace x11 {

// No other thread may use `display` at the time, nor after.
void CloseWithoutWaiting(Display* display);

}  // namespace x11
}  // namespace webrtc

#endif  // KIT_CAPTURE_X11_CLOSE_H_
