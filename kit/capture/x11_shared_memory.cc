#include "kit/capture/x11_shared_memory.h"

// Xlib's interface for writing extensions; it defines macros (min, max, Data, ...) that must not
// reach other code, so this file holds nothing else.
#include <X11/Xlibint.h>
#include <X11/extensions/shmproto.h>

namespace webrtc {
namespace x11 {

namespace {

// When a request meets a lost connection, Xlib's I/O error path releases the display's lock that
// the request holds; releasing it again would unlock a mutex that nobody holds.
void Unlock(Display* dpy) {
    if ((dpy->flags & XlibDisplayIOError) == 0) {
        UnlockDisplay(dpy);
    }
}

}  // namespace

int SharedMemoryOpcode(Display* display) {
    int opcode = 0;
    int first_event = 0;
    int first_error = 0;
    if (!XQueryExtension(display, "MIT-SHM", &opcode, &first_event, &first_error)) {
        return 0;
    }
    return opcode;
}

void AttachSharedMemory(Display* display, int opcode, XID segment, int shmid) {
    Display* dpy = display;  // the name SyncHandle() uses
    LockDisplay(dpy);
    auto* request = static_cast<xShmAttachReq*>(_XGetRequest(dpy, X_ShmAttach, sz_xShmAttachReq));
    request->reqType = static_cast<CARD8>(opcode);
    request->shmReqType = X_ShmAttach;
    request->shmseg = static_cast<CARD32>(segment);
    request->shmid = static_cast<CARD32>(shmid);
    request->readOnly = xFalse;
    Unlock(dpy);
    SyncHandle();
}

void DetachSharedMemory(Display* display, int opcode, XID segment) {
    Display* dpy = display;
    LockDisplay(dpy);
    auto* request = static_cast<xShmDetachReq*>(_XGetRequest(dpy, X_ShmDetach, sz_xShmDetachReq));
    request->reqType = static_cast<CARD8>(opcode);
    request->shmReqType = X_ShmDetach;
    request->shmseg = static_cast<CARD32>(segment);
    Unlock(dpy);
    SyncHandle();
}

bool GetImageIntoSharedMemory(Display* display, int opcode, XID segment, Drawable drawable, int x,
                              int y, unsigned int width, unsigned int height) {
    Display* dpy = display;
    LockDisplay(dpy);
    auto* request =
        static_cast<xShmGetImageReq*>(_XGetRequest(dpy, X_ShmGetImage, sz_xShmGetImageReq));
    request->reqType = static_cast<CARD8>(opcode);
    request->shmReqType = X_ShmGetImage;
    request->drawable = static_cast<CARD32>(drawable);
    request->x = static_cast<INT16>(x);
    request->y = static_cast<INT16>(y);
    request->width = static_cast<CARD16>(width);
    request->height = static_cast<CARD16>(height);
    request->planeMask = static_cast<CARD32>(AllPlanes);
    request->format = ZPixmap;
    request->shmseg = static_cast<CARD32>(segment);
    request->offset = 0;
    xShmGetImageReply reply{};
    const Status got = _XReply(dpy, reinterpret_cast<xReply*>(&reply), 0, xFalse);
    Unlock(dpy);
    SyncHandle();
    return got != 0;
}

}  // namespace x11
}  // namespace webrtc
