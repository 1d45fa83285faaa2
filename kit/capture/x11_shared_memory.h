// The requests of X11's shared-memory extension (MIT-SHM) that the screen capturer makes, sent
// through Xlib itself rather than through libXext. libXext sets each connection up for the
// Generic Event extension when it first serves one of its extensions on it, and when that
// connection is lost at that moment it frees an entry still linked in a list of all
// connections: the next connection that libXext serves then crashes the process. A capturer's
// connection may be lost at any moment, so it never goes through libXext.
//
// Errors go to Xlib's error handlers, as for any request.
#ifndef KIT_CAPTURE_X11_SHARED_MEMORY_H_
#define KIT_CAPTURE_X11_SHARED_MEMORY_H_

#include <X11/Xlib.h>

namespace webrtc {
namespace x11 {

// The extension's major opcode on `display`, or 0 when the server does not offer it.
int SharedMemoryOpcode(Display* display);

// Makes the System V segment `shmid` known to the server, writable by it, as `segment` (an id
// from XAllocID). Not waited for: an XSync tells whether it was refused.
void AttachSharedMemory(Display* display, int opcode, XID segment, int shmid);
void DetachSharedMemory(Display* display, int opcode, XID segment);

// Has the server write the ZPixmap of the area of `drawable` at the start of `segment`, and
// waits for it; false when the request failed.
bool GetImageIntoSharedMemory(Display* display, int opcode, XID segment, Drawable drawable, int x,
                              int y, unsigned int width, unsigned int height);

}  // namespace x11
}  // namespace webrtc

#endif  // KIT_CAPTURE_X11_SHARED_MEMORY_H_
