#include "kit/capture/testing/x11_test_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace webrtc {

namespace {

constexpr int kStartTimeoutMs = 10000;
// The descriptor number on which Xvfb writes the display it took.
constexpr int kDisplayFd = 9;
// The display numbers test servers take, above those a desktop, or a server that picks its own
// number (-displayfd alone), would take first.
constexpr int kFirstDisplay = 20;
constexpr int kDisplayCount = 200;
// How much of the end of a failed server's output its error shows.
constexpr size_t kOutputShown = 2048;
constexpr std::chrono::milliseconds kReapStep{10};

// Takes display `number` for this display object, or gives -1 when it is not free. Xvfb compiles
// its keymap into a file named after its display number, in a folder that every server of the
// machine shares (/var/lib/xkb/server-N.xkm): two servers on one number overwrite and delete each
// other's file, and one of them dies with "XKB: Failed to compile keymap". Xvfb itself would
// keep them apart only within one network namespace (its abstract socket); with -displayfd it
// takes no lock file either. Tests run in namespaces of their own, several at once on a busy
// machine, so the number is chosen here, under a lock on a file that every namespace sees and
// that the kernel lets go of with the process, however it ends.
int LockDisplay(int number) {
    // A number that X's own lock file names belongs to a server outside the tests.
    const std::string x_lock = "/tmp/.X" + std::to_string(number) + "-lock";
    if (access(x_lock.c_str(), F_OK) == 0) return -1;
    const std::string path = "/tmp/.sonorix-test-display-" + std::to_string(number) + ".lock";
    const int fd = open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// The end of what the server wrote to its stdout and stderr, trimmed.
std::string OutputOf(int fd) {
    const off_t size = lseek(fd, 0, SEEK_END);
    if (size <= 0) return "";
    const off_t from = std::max<off_t>(0, size - static_cast<off_t>(kOutputShown));
    std::string text(static_cast<size_t>(size - from), '\0');
    const ssize_t got = pread(fd, text.data(), text.size(), from);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
    return (from > 0 ? "..." : "") + text;
}

std::string DescribeEnd(int status) {
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended";
}

}  // namespace

// libX11 releases a display's lock twice when a request of it meets a lost connection: its I/O
// error path releases the lock that the caller holds, and the caller releases it again. The
// capturer never uses such a display again. Tests that lose connections on purpose run under the
// thread sanitizer too, which would report that every time.
extern "C" const char* __tsan_default_suppressions() {
    return "mutex:libX11.so\n";
}

X11TestDisplay::X11TestDisplay(int width, int height, bool shared_memory, int depth) {
    int number = kFirstDisplay;
    while (number < kFirstDisplay + kDisplayCount && (lock_ = LockDisplay(number)) < 0) ++number;
    if (lock_ < 0) {
        error_ = "no display number from " + std::to_string(kFirstDisplay) + " to " +
                 std::to_string(kFirstDisplay + kDisplayCount - 1) + " is free";
        return;
    }
    Start(number, width, height, shared_memory, depth);
    if (name_.empty()) {
        close(lock_);
        lock_ = -1;
    }
}

void X11TestDisplay::Start(int number, int width, int height, bool shared_memory, int depth) {
    const std::string display = ":" + std::to_string(number);
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    // Xvfb's own account of a failure, kept for the error.
    const int output = memfd_create("Xvfb output", MFD_CLOEXEC);
    if (output < 0) {
        error_ = std::string("memfd_create: ") + std::strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return;
    }
    const std::string screen =
        std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
    const std::string fd = std::to_string(kDisplayFd);
    // -noreset: the server would otherwise start over, refusing connections for a moment,
    // each time its last client leaves.
    std::vector<std::string> args = {"Xvfb", display, "-displayfd", fd,    "-screen",
                                     "0",    screen,  "-nolisten",  "tcp", "-noreset"};
    if (!shared_memory) {
        args.insert(args.end(), {"-extension", "MIT-SHM"});
    }
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
        // The server goes with the test: a test that crashes or is killed must not leave it
        // running. Only async-signal-safe calls from here to exec.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
        if (dup2(output, STDOUT_FILENO) < 0 || dup2(output, STDERR_FILENO) < 0) _exit(127);
        if (fds[1] == kDisplayFd ? fcntl(kDisplayFd, F_SETFD, 0) != 0
                                 : dup2(fds[1], kDisplayFd) < 0) {
            _exit(127);
        }
        execvp("Xvfb", argv.data());
        constexpr char kNotRun[] = "cannot run Xvfb\n";
        (void)!write(STDERR_FILENO, kNotRun, sizeof(kNotRun) - 1);
        _exit(127);
    }
    const int forkError = errno;
    close(fds[1]);
    if (pid_ < 0) {
        pid_ = -1;
        close(fds[0]);
        close(output);
        error_ = std::string("cannot start Xvfb: ") + std::strerror(forkError);
        return;
    }
    std::string number_read;
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
        char c = 0;
        // End of file: the server ended before it reported.
        if (read(fds[0], &c, 1) != 1) break;
        if (c == '\n') {
            name_ = ":" + number_read;
            break;
        }
        number_read.push_back(c);
    }
    close(fds[0]);
    if (name_.empty()) {
        // The report's pipe may close a moment before the server can be reaped.
        int status = 0;
        pid_t ended = 0;
        while ((ended = waitpid(pid_, &status, WNOHANG)) == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(kReapStep);
        }
        std::string why;
        if (ended == pid_) {
            why = DescribeEnd(status) + " before it reported its display";
            pid_ = -1;
        } else {
            why = "did not report its display within " + std::to_string(kStartTimeoutMs) + " ms";
            Stop();
        }
        const std::string said = OutputOf(output);
        error_ = "Xvfb " + display + " " + why +
                 (said.empty() ? "; it wrote nothing" : "; its output:\n" + said);
    }
    close(output);
}

X11TestDisplay::~X11TestDisplay() {
    Stop();
    if (lock_ >= 0) close(lock_);
}

void X11TestDisplay::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

void X11TestDisplay::Freeze() {
    if (pid_ > 0) kill(pid_, SIGSTOP);
}

void X11TestDisplay::Thaw() {
    if (pid_ > 0) kill(pid_, SIGCONT);
}

struct X11TestWindow::State {
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
    Colormap colormap = 0;  // the window's own, when it has one
};

X11TestWindow::X11TestWindow(const std::string& display, int x, int y, int width, int height,
                             int visual_class)
    : state_(std::make_unique<State>()) {
    state_->display = XOpenDisplay(display.c_str());
    if (state_->display == nullptr) return;
    Display* d = state_->display;
    const int screen = DefaultScreen(d);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.event_mask = ExposureMask;
    unsigned long mask = CWOverrideRedirect | CWBackPixel | CWEventMask;
    int depth = CopyFromParent;
    Visual* visual = CopyFromParent;
    if (visual_class >= 0) {
        XVisualInfo info{};
        if (!XMatchVisualInfo(d, screen, DefaultDepth(d, screen), visual_class, &info)) {
            Destroy();
            return;
        }
        depth = info.depth;
        visual = info.visual;
        state_->colormap = XCreateColormap(d, DefaultRootWindow(d), visual, AllocNone);
        attributes.colormap = state_->colormap;
        attributes.border_pixel = 0;
        attributes.background_pixel = 0;
        mask |= CWColormap | CWBorderPixel;
    } else {
        attributes.background_pixel = BlackPixel(d, screen);
    }
    state_->window = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, depth, InputOutput, visual,
                                   mask, &attributes);
    state_->gc = XCreateGC(d, state_->window, 0, nullptr);
    XMapRaised(d, state_->window);
    // Drawing before the window is shown would be lost.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    XEvent event;
    while (std::chrono::steady_clock::now() < deadline) {
        if (XCheckWindowEvent(d, state_->window, ExposureMask, &event)) break;
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 50);
    }
}

X11TestWindow::~X11TestWindow() {
    Destroy();
}

bool X11TestWindow::ok() const {
    return state_->display != nullptr && state_->window != 0;
}

uint64_t X11TestWindow::id() const {
    return state_->window;
}

uint32_t X11TestWindow::Fill(int x, int y, int width, int height, uint32_t rgb) {
    if (!ok()) return 0;
    Display* d = state_->display;
    // The colormap decides what a pixel value shows, on every visual but TrueColor.
    XColor colour{};
    colour.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 0x101);
    colour.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 0x101);
    colour.blue = static_cast<unsigned short>((rgb & 0xff) * 0x101);
    const Colormap colormap =
        state_->colormap != 0 ? state_->colormap : DefaultColormap(d, DefaultScreen(d));
    if (!XAllocColor(d, colormap, &colour)) return 0;
    XSetForeground(d, state_->gc, colour.pixel);
    XFillRectangle(state_->display, state_->window, state_->gc, x, y,
                   static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(state_->display, False);
    return static_cast<uint32_t>(colour.red >> 8) << 16 |
           static_cast<uint32_t>(colour.green >> 8) << 8 | static_cast<uint32_t>(colour.blue >> 8);
}

void X11TestWindow::Destroy() {
    if (state_->display == nullptr) return;
    if (state_->gc != nullptr) XFreeGC(state_->display, state_->gc);
    if (state_->window != 0) XDestroyWindow(state_->display, state_->window);
    if (state_->colormap != 0) XFreeColormap(state_->display, state_->colormap);
    XCloseDisplay(state_->display);
    state_->display = nullptr;
    state_->window = 0;
    state_->gc = nullptr;
    state_->colormap = 0;
}

}  // namespace webrtc
