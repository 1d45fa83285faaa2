#include "kit/capture/x11_desktop_capturer.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csetjmp>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "kit/base/logging.h"

#if defined(__SANITIZE_ADDRESS__)
#define KIT_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIT_LEAK_CHECK 1
#endif
#endif
#if KIT_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

// Xlib's headers define macros (None, Status, True, ...) that must not reach other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "kit/capture/x11_shared_memory.h"

namespace webrtc {

namespace {

// Xlib's error handlers are process-wide: errors on the capturers' own connections are recorded
// for the thread that made the request, errors on any other connection of the process go to the
// handler that was there before. They are in place before the first connection is opened.
std::mutex g_handler_mutex;
std::multiset<Display*> g_displays;
XErrorHandler g_previous_error_handler = nullptr;
XIOErrorHandler g_previous_io_handler = nullptr;
thread_local int t_last_error = 0;
// Where XOpenDisplay was called on this thread, while it runs. A connection lost inside it
// cannot be given a handler that lets the process live: Xlib calls the exit handler it made the
// connection with, which ends the process, once the I/O error handler returns.
thread_local sigjmp_buf* t_opening = nullptr;

// How long an interrupt lets a capture under way finish by itself. A capture of a server that
// answers takes milliseconds and leaves the connection fit to be closed; one still waiting after
// this is taken as waiting on a server that stopped answering, and its connection is given up.
constexpr std::chrono::milliseconds kInterruptGrace{1000};

// A connection that failed may not be used again, not even to close it: Xlib keeps it locked
// for the thread that met the failure, and closing it from any other thread waits for ever.
// Only its socket is closed; the rest stays allocated, and kept here, for the process's life
// (the list itself is never destroyed).
std::vector<Display*>* const g_abandoned = new std::vector<Display*>;

void Abandon(Display* display) {
    close(ConnectionNumber(display));
    std::lock_guard<std::mutex> lock(g_handler_mutex);
    g_abandoned->push_back(display);
}

bool IsOwnDisplay(Display* display) {
    std::lock_guard<std::mutex> lock(g_handler_mutex);
    return g_displays.count(display) != 0;
}

int OnXError(Display* display, XErrorEvent* event) {
    // A connection being opened on this thread is the only one this thread uses meanwhile.
    if (t_opening != nullptr || IsOwnDisplay(display)) {
        t_last_error = event->error_code;
        return 0;
    }
    XErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_handler_mutex);
        previous = g_previous_error_handler;
    }
    return previous != nullptr ? previous(display, event) : 0;
}

int OnXIOError(Display* display) {
    if (t_opening != nullptr) {
        // Back out of XOpenDisplay instead. Xlib holds nothing of the process's while it waits
        // on a connection's server, so only this connection is left behind, never used again.
        sigjmp_buf* opening = t_opening;
        t_opening = nullptr;
        Abandon(display);
        siglongjmp(*opening, 1);
    }
    if (IsOwnDisplay(display)) {
        return 0;
    }
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_handler_mutex);
        previous = g_previous_io_handler;
    }
    return previous != nullptr ? previous(display) : 0;
}

void InstallHandlers() {
    std::lock_guard<std::mutex> lock(g_handler_mutex);
    g_previous_error_handler = XSetErrorHandler(&OnXError);
    g_previous_io_handler = XSetIOErrorHandler(&OnXIOError);
}

// What XOpenDisplay has allocated and not yet linked to the display when it is left that way
// stays allocated for good: a few hundred bytes per display lost while it is opened. The leak
// checker of sanitized builds is told not to count it.
void PauseLeakCheck() {
#if KIT_LEAK_CHECK
    __lsan_disable();
#endif
}

void ResumeLeakCheck() {
#if KIT_LEAK_CHECK
    __lsan_enable();
#endif
}

// The display that DISPLAY names, or null when it cannot be opened or is lost while it is.
Display* OpenDisplay() {
    sigjmp_buf lost;
    if (sigsetjmp(lost, 0) != 0) {
        ResumeLeakCheck();
        RTC_LOG(LS_WARNING) << "X11 display \"" << XDisplayName(nullptr)
                            << "\" was lost while it was being opened";
        return nullptr;
    }
    PauseLeakCheck();
    t_opening = &lost;
    Display* display = XOpenDisplay(nullptr);
    t_opening = nullptr;
    ResumeLeakCheck();
    return display;
}

void Register(Display* display) {
    std::lock_guard<std::mutex> lock(g_handler_mutex);
    g_displays.insert(display);
}

void Unregister(Display* display) {
    std::lock_guard<std::mutex> lock(g_handler_mutex);
    // A display closed here may already have been opened again at the same address.
    const auto found = g_displays.find(display);
    if (found != g_displays.end()) g_displays.erase(found);
}

// An 8-bit channel value out of a pixel, for visuals other than 32-bit BGRX.
uint8_t Channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    int shift = 0;
    while (((mask >> shift) & 1) == 0) ++shift;
    const unsigned long max = mask >> shift;
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

std::unique_ptr<DesktopFrame> ToFrame(XImage* image, int width, int height) {
    auto frame = std::make_unique<DesktopFrame>(DesktopSize(width, height));
    const bool bgrx = image->bits_per_pixel == 32 && image->red_mask == 0xff0000 &&
                      image->green_mask == 0xff00 && image->blue_mask == 0xff &&
                      image->byte_order == LSBFirst;
    for (int row = 0; row < height; ++row) {
        uint8_t* out = frame->data() + static_cast<size_t>(row) * frame->stride();
        if (bgrx) {
            std::memcpy(out, image->data + static_cast<size_t>(row) * image->bytes_per_line,
                        static_cast<size_t>(width) * DesktopFrame::kBytesPerPixel);
            for (int col = 0; col < width; ++col) out[col * 4 + 3] = 0xff;
            continue;
        }
        for (int col = 0; col < width; ++col) {
            const unsigned long pixel = XGetPixel(image, col, row);
            out[col * 4 + 0] = Channel(pixel, image->blue_mask);
            out[col * 4 + 1] = Channel(pixel, image->green_mask);
            out[col * 4 + 2] = Channel(pixel, image->red_mask);
            out[col * 4 + 3] = 0xff;
        }
    }
    return frame;
}

}  // namespace

struct X11DesktopCapturer::Connection {
    Display* display = nullptr;
    Window root = 0;
    Window source = 0;
    std::atomic<bool> lost{false};

    std::mutex capture_mutex;
    std::condition_variable capture_done;  // capturing has become false
    bool capturing = false;                // a capture is using the display; guarded
    bool interrupted = false;              // no capture is made any more; guarded
    bool shut = false;                     // the socket is shut down; guarded

    int shm_opcode = 0;  // the shared-memory extension's; 0 once it is not used
    XID shm_segment = 0;
    void* shm_address = nullptr;
    XImage* shm_image = nullptr;  // its data is the segment
    Visual* shm_visual = nullptr;
    int shm_depth = 0;

    ~Connection() {
        // A socket that was shut down may have failed under Xlib without a request noticing.
        if (shut) lost = true;
        ReleaseSharedImage();
        if (lost) {
            Abandon(display);
        } else {
            XCloseDisplay(display);
        }
        Unregister(display);
    }

    void ReleaseSharedImage() {
        if (shm_image == nullptr) return;
        if (!lost) {
            x11::DetachSharedMemory(display, shm_opcode, shm_segment);
            XSync(display, False);
        }
        shm_image->data = nullptr;
        XDestroyImage(shm_image);
        shmdt(shm_address);
        shm_image = nullptr;
    }

    // The padding of a picture's rows at `depth`, as the server lays them out.
    int ScanlinePad(int depth) const {
        int pad = BitmapPad(display);
        int count = 0;
        XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
        for (int i = 0; i < count; ++i) {
            if (formats[i].depth == depth) pad = formats[i].scanline_pad;
        }
        if (formats != nullptr) XFree(formats);
        return pad;
    }

    // A shared image of the size and visual; false when the server cannot share memory with
    // this process (another host, or no shared memory), which ends the use of shared memory.
    bool EnsureSharedImage(Visual* visual, int depth, int width, int height) {
        if (shm_image != nullptr && shm_visual == visual && shm_depth == depth &&
            shm_image->width == width && shm_image->height == height) {
            return true;
        }
        ReleaseSharedImage();
        XImage* image = XCreateImage(display, visual, static_cast<unsigned int>(depth), ZPixmap, 0,
                                     nullptr, static_cast<unsigned int>(width),
                                     static_cast<unsigned int>(height), ScanlinePad(depth), 0);
        if (image == nullptr) {
            shm_opcode = 0;
            return false;
        }
        const int shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * height,
                                 IPC_CREAT | 0600);
        void* address = shmid >= 0 ? shmat(shmid, nullptr, 0) : reinterpret_cast<void*>(-1);
        if (address == reinterpret_cast<void*>(-1)) {
            if (shmid >= 0) shmctl(shmid, IPC_RMID, nullptr);
            XDestroyImage(image);
            shm_opcode = 0;
            return false;
        }
        image->data = static_cast<char*>(address);
        const XID segment = XAllocID(display);
        t_last_error = 0;
        x11::AttachSharedMemory(display, shm_opcode, segment, shmid);
        XSync(display, False);
        // Marked for removal now: it goes away with its last user, even if this process dies.
        shmctl(shmid, IPC_RMID, nullptr);
        if (t_last_error != 0 || lost) {
            image->data = nullptr;
            XDestroyImage(image);
            shmdt(address);
            shm_opcode = 0;
            RTC_LOG(LS_INFO) << "X11 capture without shared memory";
            return false;
        }
        shm_segment = segment;
        shm_address = address;
        shm_image = image;
        shm_visual = visual;
        shm_depth = depth;
        return true;
    }

    std::unique_ptr<DesktopFrame> Capture(Result& result) {
        result = Result::ERROR_TEMPORARY;
        if (lost) {
            result = Result::ERROR_PERMANENT;
            return nullptr;
        }
        t_last_error = 0;
        XWindowAttributes attributes{};
        const Status found = XGetWindowAttributes(display, source, &attributes);
        if (lost || (!found && source != root)) {
            // The connection is gone, or the window is.
            result = Result::ERROR_PERMANENT;
            return nullptr;
        }
        if (!found || attributes.map_state != IsViewable) {
            return nullptr;
        }
        int x = 0;
        int y = 0;
        int width = attributes.width;
        int height = attributes.height;
        if (source != root) {
            // Only the part of the window inside the screen can be read.
            XWindowAttributes screen{};
            Window child = 0;
            int left = 0;
            int top = 0;
            if (!XGetWindowAttributes(display, root, &screen) ||
                !XTranslateCoordinates(display, source, root, 0, 0, &left, &top, &child)) {
                return nullptr;
            }
            x = std::max(0, -left);
            y = std::max(0, -top);
            width = std::min(width, screen.width - left) - x;
            height = std::min(height, screen.height - top) - y;
        }
        if (width <= 0 || height <= 0) {
            return nullptr;
        }

        if (shm_opcode != 0 &&
            EnsureSharedImage(attributes.visual, attributes.depth, width, height)) {
            t_last_error = 0;
            if (x11::GetImageIntoSharedMemory(display, shm_opcode, shm_segment, source, x, y,
                                              static_cast<unsigned int>(width),
                                              static_cast<unsigned int>(height)) &&
                t_last_error == 0 && !lost) {
                result = Result::SUCCESS;
                return ToFrame(shm_image, width, height);
            }
        }
        if (lost) {
            result = Result::ERROR_PERMANENT;
            return nullptr;
        }
        t_last_error = 0;
        XImage* image = XGetImage(display, source, x, y, static_cast<unsigned int>(width),
                                  static_cast<unsigned int>(height), AllPlanes, ZPixmap);
        if (image == nullptr) {
            result = lost ? Result::ERROR_PERMANENT : Result::ERROR_TEMPORARY;
            return nullptr;
        }
        auto frame = ToFrame(image, width, height);
        XDestroyImage(image);
        result = Result::SUCCESS;
        return frame;
    }
};

std::unique_ptr<X11DesktopCapturer> X11DesktopCapturer::Create(const DesktopCaptureOptions&) {
    static std::once_flag set_up;
    std::call_once(set_up, [] {
        XInitThreads();
        InstallHandlers();
    });
    Display* display = OpenDisplay();
    if (display == nullptr) {
        return nullptr;
    }
    Register(display);
    auto connection = std::make_unique<Connection>();
    connection->display = display;
    XSetIOErrorExitHandler(
        display, [](Display*, void* user) { static_cast<Connection*>(user)->lost = true; },
        connection.get());
    connection->root = DefaultRootWindow(display);
    connection->source = connection->root;
    connection->shm_opcode = x11::SharedMemoryOpcode(display);
    if (connection->lost) {
        RTC_LOG(LS_WARNING) << "X11 display \"" << DisplayString(display)
                            << "\" was lost while it was being opened";
        return nullptr;
    }
    return std::unique_ptr<X11DesktopCapturer>(new X11DesktopCapturer(std::move(connection)));
}

X11DesktopCapturer::X11DesktopCapturer(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

X11DesktopCapturer::~X11DesktopCapturer() = default;

void X11DesktopCapturer::Start(Callback* callback) {
    callback_ = callback;
}

bool X11DesktopCapturer::SelectSource(SourceId id) {
    if (id == 0) {
        connection_->source = connection_->root;
        return true;
    }
    t_last_error = 0;
    XWindowAttributes attributes{};
    const auto window = static_cast<Window>(id);
    if (connection_->lost || !XGetWindowAttributes(connection_->display, window, &attributes)) {
        return false;
    }
    connection_->source = window;
    return true;
}

void X11DesktopCapturer::CaptureFrame() {
    if (callback_ == nullptr) {
        return;
    }
    callback_->OnFrameCaptureStart();
    Connection& connection = *connection_;
    Result result = Result::ERROR_PERMANENT;
    std::unique_ptr<DesktopFrame> frame;
    bool capturing = false;
    {
        std::lock_guard<std::mutex> lock(connection.capture_mutex);
        capturing = connection.capturing = !connection.interrupted;
    }
    if (capturing) {
        frame = connection.Capture(result);
        std::lock_guard<std::mutex> lock(connection.capture_mutex);
        connection.capturing = false;
        connection.capture_done.notify_all();
    }
    callback_->OnCaptureResult(result, std::move(frame));
}

void X11DesktopCapturer::Interrupt() {
    Connection& connection = *connection_;
    std::unique_lock<std::mutex> lock(connection.capture_mutex);
    connection.interrupted = true;
    connection.capture_done.wait_for(lock, kInterruptGrace, [&] { return !connection.capturing; });
    if (connection.capturing && !connection.shut) {
        // The capture is waiting for a server that does not answer. With the socket shut down
        // for reading its request fails at once, as if the server were gone, and the connection
        // is given up. Writing stays open: a write into a socket shut down for it would raise
        // SIGPIPE.
        shutdown(ConnectionNumber(connection.display), SHUT_RD);
        connection.shut = true;
    }
}

bool X11DesktopCapturer::UsesSharedMemory() const {
    return connection_->shm_image != nullptr;
}

}  // namespace webrtc
