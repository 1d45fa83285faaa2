#include "kit/capture/x11_desktop_capturer.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "kit/base/logging.h"
#include "kit/base/thread.h"
#include "kit/base/time_delta.h"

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

#include "kit/capture/x11_close.h"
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
// The display that XOpenDisplay was left on that way.
thread_local Display* t_lost_while_opening = nullptr;

// How long a server gets to answer what opening a capture asks of it: the connection's set-up and
// the requests that follow it. One that has not answered by then is taken as stopped, and the
// capture as impossible, as if the server were gone.
constexpr TimeDelta kOpeningLimit = TimeDelta::Seconds(2);
// How long an interrupt lets a capture under way finish by itself. A capture of a server that
// answers takes milliseconds; one still waiting after this is taken as waiting on a server that
// stopped answering, and its connection is given up.
constexpr TimeDelta kInterruptGrace = TimeDelta::Seconds(1);

// The thread on which the limits above fall due. They follow the kit clock, so that tests move
// them with a fake one; the waits on the servers themselves are Xlib's and know no time. Never
// destroyed: openings given up may still end while the process exits.
Thread& Deadlines() {
    static Thread* const thread = [] {
        std::unique_ptr<Thread> made = Thread::Create();
        made->SetName("x11-deadlines", nullptr);
        made->Start();
        return made.release();
    }();
    return *thread;
}

// A connection's socket as seen by a deadline, which may fall due after the connection is gone.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}

    // Gives the connection up: a request waiting on the server fails at once, as if the server
    // were gone, and so does every later one. Shut for reading only: a write into a socket shut
    // down for it would raise SIGPIPE.
    void GiveUp() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closed_ || given_up_) return;
        shutdown(fd_, SHUT_RD);
        given_up_ = true;
    }
    bool given_up() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return given_up_;
    }
    // Before the descriptor is closed: its number may be reused at once.
    void Closing() {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
    }

private:
    mutable std::mutex mutex_;
    const int fd_;
    bool given_up_ = false;
    bool closed_ = false;
};

// Gives a connection up if it is still alive `limit` from now.
class Deadline {
public:
    Deadline(std::shared_ptr<Socket> socket, TimeDelta limit)
        : over_(std::make_shared<std::atomic<bool>>(false)) {
        Deadlines().PostDelayedTask(
            [socket = std::move(socket), over = over_] {
                if (!*over) socket->GiveUp();
            },
            limit);
    }
    ~Deadline() { *over_ = true; }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

private:
    std::shared_ptr<std::atomic<bool>> over_;
};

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
        t_lost_while_opening = display;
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

// What the frames of XOpenDisplay that were left had allocated and not yet linked to the
// display stays allocated for good: at most the 160 bytes of a graphics context being made, per
// display lost while it is opened (everything linked to it is freed). The leak checker of
// sanitized builds is told not to count it.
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

// The display `name`, or null when it cannot be opened or is lost while it is.
Display* OpenDisplay(const std::string& name) {
    sigjmp_buf lost;
    if (sigsetjmp(lost, 0) != 0) {
        // Everything that Xlib had linked to the display goes with it.
        x11::CloseWithoutWaiting(t_lost_while_opening);
        t_lost_while_opening = nullptr;
        ResumeLeakCheck();
        RTC_LOG(LS_WARNING) << "X11 display \"" << name << "\" was lost while it was being opened";
        return nullptr;
    }
    PauseLeakCheck();
    t_opening = &lost;
    Display* display = XOpenDisplay(name.c_str());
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

// The lowest bit of a mask, as a shift.
int ShiftOf(unsigned long mask) {
    int shift = 0;
    while (mask != 0 && ((mask >> shift) & 1) == 0) ++shift;
    return shift;
}

// An 8-bit channel value out of a pixel of a TrueColor visual.
uint8_t Channel(unsigned long pixel, unsigned long mask) {
    if (mask == 0) return 0;
    const int shift = ShiftOf(mask);
    const unsigned long max = mask >> shift;
    return static_cast<uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

// The colours of a visual whose pixel values are not colours but places in its colormap: every
// class but TrueColor. Read once per picture, so that a colormap that changes shows at the next.
struct Palette {
    // For DirectColor each channel has a field of the pixel and a table of its own; for the other
    // classes the whole pixel is the place in all three tables.
    bool direct = false;
    unsigned long masks[3] = {0, 0, 0};  // red, green, blue
    int shifts[3] = {0, 0, 0};
    std::vector<uint8_t> tables[3];

    // B, G, R of a pixel value.
    void Write(unsigned long pixel, uint8_t* out) const {
        for (int c = 0; c < 3; ++c) {
            const unsigned long place = direct ? (pixel & masks[c]) >> shifts[c] : pixel;
            out[2 - c] = place < tables[c].size() ? tables[c][place] : 0;
        }
    }
};

// The colormap's colours for `visual`; false when the server refused to tell them.
bool ReadPalette(Display* display, Visual* visual, Colormap colormap, Palette& palette) {
    const int entries = std::max(visual->map_entries, 1);
    palette.direct = visual->c_class == DirectColor;
    const unsigned long masks[3] = {visual->red_mask, visual->green_mask, visual->blue_mask};
    std::vector<XColor> cells(static_cast<size_t>(entries));
    for (int c = 0; c < 3; ++c) {
        palette.masks[c] = masks[c];
        palette.shifts[c] = ShiftOf(masks[c]);
    }
    for (int i = 0; i < entries; ++i) {
        unsigned long pixel = static_cast<unsigned long>(i);
        if (palette.direct) {
            // The i-th place of every channel at once (channels may be of different sizes).
            pixel = 0;
            for (int c = 0; c < 3; ++c) {
                const unsigned long places = masks[c] >> palette.shifts[c];
                pixel |= std::min<unsigned long>(static_cast<unsigned long>(i), places)
                         << palette.shifts[c];
            }
        }
        cells[static_cast<size_t>(i)].pixel = pixel;
    }
    t_last_error = 0;
    XQueryColors(display, colormap, cells.data(), entries);
    if (t_last_error != 0) return false;
    for (int c = 0; c < 3; ++c) palette.tables[c].resize(static_cast<size_t>(entries));
    for (int i = 0; i < entries; ++i) {
        const XColor& cell = cells[static_cast<size_t>(i)];
        palette.tables[0][static_cast<size_t>(i)] = static_cast<uint8_t>(cell.red >> 8);
        palette.tables[1][static_cast<size_t>(i)] = static_cast<uint8_t>(cell.green >> 8);
        palette.tables[2][static_cast<size_t>(i)] = static_cast<uint8_t>(cell.blue >> 8);
    }
    return true;
}

// The picture in B, G, R, A; `palette` for visuals other than TrueColor.
std::unique_ptr<DesktopFrame> ToFrame(XImage* image, int width, int height,
                                      const Palette* palette) {
    auto frame = std::make_unique<DesktopFrame>(DesktopSize(width, height));
    const bool bgrx = palette == nullptr && image->bits_per_pixel == 32 &&
                      image->red_mask == 0xff0000 && image->green_mask == 0xff00 &&
                      image->blue_mask == 0xff && image->byte_order == LSBFirst;
    const bool bytes = palette != nullptr && !palette->direct && image->bits_per_pixel == 8;
    for (int row = 0; row < height; ++row) {
        uint8_t* out = frame->data() + static_cast<size_t>(row) * frame->stride();
        const auto* in = reinterpret_cast<const uint8_t*>(image->data) +
                         static_cast<size_t>(row) * image->bytes_per_line;
        if (bgrx) {
            std::memcpy(out, in, static_cast<size_t>(width) * DesktopFrame::kBytesPerPixel);
            for (int col = 0; col < width; ++col) out[col * 4 + 3] = 0xff;
            continue;
        }
        for (int col = 0; col < width; ++col) {
            uint8_t* pixel_out = out + col * 4;
            const unsigned long pixel = bytes ? in[col] : XGetPixel(image, col, row);
            if (palette != nullptr) {
                palette->Write(pixel, pixel_out);
            } else {
                pixel_out[0] = Channel(pixel, image->blue_mask);
                pixel_out[1] = Channel(pixel, image->green_mask);
                pixel_out[2] = Channel(pixel, image->red_mask);
            }
            pixel_out[3] = 0xff;
        }
    }
    return frame;
}

}  // namespace

struct X11DesktopCapturer::Connection {
    explicit Connection(Display* opened)
        : display(opened), socket(std::make_shared<Socket>(ConnectionNumber(opened))) {
        Register(display);
    }

    Display* const display;
    const std::shared_ptr<Socket> socket;
    Window root = 0;
    Window source = 0;
    std::atomic<bool> lost{false};

    std::mutex capture_mutex;
    std::condition_variable capture_done;  // capturing has become false
    bool capturing = false;                // a capture is using the display; guarded
    bool interrupted = false;              // no capture is made any more; guarded

    int shm_opcode = 0;  // the shared-memory extension's; 0 once it is not used
    XID shm_segment = 0;
    void* shm_address = nullptr;
    XImage* shm_image = nullptr;  // its data is the segment
    Visual* shm_visual = nullptr;
    int shm_depth = 0;

    // Nothing is asked of the server, which may have stopped answering, and no lock of the
    // display is taken, which a thread that met a lost connection keeps.
    ~Connection() {
        socket->Closing();
        ReleaseSharedImage(false);
        x11::CloseWithoutWaiting(display);
        Unregister(display);
    }

    // The display `name` with what a capture needs of it, or null when it cannot be opened or is
    // lost while it is. Takes as long as the server does.
    static std::unique_ptr<Connection> Open(const std::string& name) {
        Display* display = OpenDisplay(name);
        if (display == nullptr) {
            return nullptr;
        }
        auto connection = std::make_unique<Connection>(display);
        XSetIOErrorExitHandler(
            display, [](Display*, void* user) { static_cast<Connection*>(user)->lost = true; },
            connection.get());
        connection->root = DefaultRootWindow(display);
        connection->source = connection->root;
        connection->shm_opcode = x11::SharedMemoryOpcode(display);
        if (connection->lost) {
            RTC_LOG(LS_WARNING) << "X11 display \"" << name
                                << "\" was lost while it was being opened";
            return nullptr;
        }
        return connection;
    }

    // Without `tell_server` the server is left to let go of the segment with the connection.
    void ReleaseSharedImage(bool tell_server) {
        if (shm_image == nullptr) return;
        if (tell_server && !lost) {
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
        ReleaseSharedImage(true);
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

        XImage* image = nullptr;
        XImage* own_image = nullptr;
        if (shm_opcode != 0 &&
            EnsureSharedImage(attributes.visual, attributes.depth, width, height)) {
            t_last_error = 0;
            if (x11::GetImageIntoSharedMemory(display, shm_opcode, shm_segment, source, x, y,
                                              static_cast<unsigned int>(width),
                                              static_cast<unsigned int>(height)) &&
                t_last_error == 0 && !lost) {
                image = shm_image;
            }
        }
        if (image == nullptr && !lost) {
            t_last_error = 0;
            own_image = image = XGetImage(display, source, x, y, static_cast<unsigned int>(width),
                                          static_cast<unsigned int>(height), AllPlanes, ZPixmap);
        }
        if (image == nullptr) {
            result = lost ? Result::ERROR_PERMANENT : Result::ERROR_TEMPORARY;
            return nullptr;
        }
        std::unique_ptr<DesktopFrame> frame;
        if (attributes.visual->c_class == TrueColor) {
            frame = ToFrame(image, width, height, nullptr);
        } else {
            const Colormap colormap = attributes.colormap != 0
                                          ? attributes.colormap
                                          : DefaultColormapOfScreen(attributes.screen);
            Palette palette;
            if (ReadPalette(display, attributes.visual, colormap, palette) && !lost) {
                frame = ToFrame(image, width, height, &palette);
            }
        }
        if (own_image != nullptr) XDestroyImage(own_image);
        if (frame == nullptr) {
            result = lost ? Result::ERROR_PERMANENT : Result::ERROR_TEMPORARY;
            return nullptr;
        }
        result = Result::SUCCESS;
        return frame;
    }
};

namespace {

// An opening on a thread of its own, which the caller waits for until it ends or its time is up.
// One whose time is up goes on by itself until the server answers or goes, and then lets go of
// what it opened; meanwhile every other opening of that display is refused at once.
struct Opening {
    explicit Opening(std::string display_name) : name(std::move(display_name)) {}
    const std::string name;
    // Guarded by the openings' mutex.
    bool ended = false;
    bool given_up = false;
    std::unique_ptr<X11DesktopCapturer> capturer;
};

struct Openings {
    std::mutex mutex;
    std::condition_variable changed;
    // The openings whose time is up and that have not ended, by display name.
    std::map<std::string, std::shared_ptr<Opening>> stalled;
};

// Never destroyed: an opening given up may end while the process exits.
Openings& openings() {
    static auto* const all = new Openings();
    return *all;
}

}  // namespace

std::unique_ptr<X11DesktopCapturer> X11DesktopCapturer::Create(const DesktopCaptureOptions&) {
    static std::once_flag set_up;
    std::call_once(set_up, [] {
        XInitThreads();
        InstallHandlers();
    });
    // Read here, once: the opening thread must not read the environment, which may change.
    const char* named = std::getenv("DISPLAY");
    if (named == nullptr || *named == '\0') {
        return nullptr;
    }
    auto opening = std::make_shared<Opening>(named);
    Openings& all = openings();
    {
        std::lock_guard<std::mutex> lock(all.mutex);
        if (all.stalled.count(opening->name) != 0) {
            RTC_LOG(LS_WARNING) << "X11 display \"" << opening->name
                                << "\" still does not answer an earlier opening";
            return nullptr;
        }
    }
    // Posted before the opening starts: a fake clock moved once it has started finds it.
    Deadlines().PostDelayedTask(
        [opening] {
            Openings& all = openings();
            std::lock_guard<std::mutex> lock(all.mutex);
            if (opening->ended) return;
            opening->given_up = true;
            all.stalled[opening->name] = opening;
            all.changed.notify_all();
        },
        kOpeningLimit);
    try {
        std::thread([opening] {
            std::unique_ptr<Connection> connection = Connection::Open(opening->name);
            std::unique_ptr<X11DesktopCapturer> late;
            {
                Openings& all = openings();
                std::lock_guard<std::mutex> lock(all.mutex);
                opening->ended = true;
                if (connection != nullptr) {
                    late.reset(new X11DesktopCapturer(std::move(connection)));
                }
                if (!opening->given_up) {
                    opening->capturer = std::move(late);
                    all.changed.notify_all();
                } else if (const auto found = all.stalled.find(opening->name);
                           found != all.stalled.end() && found->second == opening) {
                    all.stalled.erase(found);
                }
            }
            // A capturer opened too late is let go of here, by the only thread that used it.
        }).detach();
    } catch (const std::system_error& e) {
        RTC_LOG(LS_ERROR) << "No thread to open X11 display \"" << opening->name
                          << "\": " << e.what();
        std::lock_guard<std::mutex> lock(all.mutex);
        opening->ended = true;
        return nullptr;
    }
    std::unique_lock<std::mutex> lock(all.mutex);
    all.changed.wait(lock, [&] { return opening->ended || opening->given_up; });
    if (opening->given_up) {
        RTC_LOG(LS_WARNING) << "X11 display \"" << opening->name << "\" did not answer within "
                            << kOpeningLimit.ms() << " ms while it was being opened";
        return nullptr;
    }
    return std::move(opening->capturer);
}

X11DesktopCapturer::X11DesktopCapturer(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)) {}

X11DesktopCapturer::~X11DesktopCapturer() = default;

void X11DesktopCapturer::Start(Callback* callback) {
    callback_ = callback;
}

bool X11DesktopCapturer::SelectSource(SourceId id) {
    Connection& connection = *connection_;
    if (id == 0) {
        connection.source = connection.root;
        return true;
    }
    if (connection.lost) {
        return false;
    }
    t_last_error = 0;
    XWindowAttributes attributes{};
    const auto window = static_cast<Window>(id);
    Status found = 0;
    {
        // Part of opening a capture: a server that does not answer is given up.
        Deadline deadline(connection.socket, kOpeningLimit);
        found = XGetWindowAttributes(connection.display, window, &attributes);
    }
    if (connection.lost || !found) {
        return false;
    }
    connection.source = window;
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
    if (!connection.capturing) {
        return;
    }
    // A capture waiting for a server that does not answer fails once the connection is given up.
    Deadline deadline(connection.socket, kInterruptGrace);
    connection.capture_done.wait(lock, [&] { return !connection.capturing; });
}

void X11DesktopCapturer::WaitForDeadlinesForTesting() {
    Deadlines().BlockingCall([] {});
}

bool X11DesktopCapturer::UsesSharedMemory() const {
    return connection_->shm_image != nullptr;
}

}  // namespace webrtc
