#include "kit/capture/testing/x11_test_display.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace webrtc {

namespace {

constexpr int kStartTimeoutMs = 10000;
// The descriptor number on which Xvfb writes the display it took.
constexpr int kDisplayFd = 9;

}  // namespace

X11TestDisplay::X11TestDisplay(int width, int height, bool shared_memory) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        error_ = std::string("pipe: ") + std::strerror(errno);
        return;
    }
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    const std::string fd = std::to_string(kDisplayFd);
    // -noreset: the server would otherwise start over, refusing connections for a moment,
    // each time its last client leaves.
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-screen", "0", screen,
                                     "-nolisten", "tcp", "-noreset"};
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
        const int null = open("/dev/null", O_WRONLY);
        if (null < 0 || dup2(null, STDOUT_FILENO) < 0 || dup2(null, STDERR_FILENO) < 0) _exit(127);
        if (fds[1] == kDisplayFd ? fcntl(kDisplayFd, F_SETFD, 0) != 0
                                 : dup2(fds[1], kDisplayFd) < 0) {
            _exit(127);
        }
        execvp("Xvfb", argv.data());
        _exit(127);
    }
    const int forkError = errno;
    close(fds[1]);
    if (pid_ < 0) {
        pid_ = -1;
        close(fds[0]);
        error_ = std::string("cannot start Xvfb: ") + std::strerror(forkError);
        return;
    }
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) break;
        char c = 0;
        if (read(fds[0], &c, 1) != 1) break;
        if (c == '\n') {
            name_ = ":" + number;
            break;
        }
        number.push_back(c);
    }
    close(fds[0]);
    if (name_.empty()) {
        error_ = "Xvfb did not report its display";
    }
}

X11TestDisplay::~X11TestDisplay() {
    Stop();
}

void X11TestDisplay::Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
}

struct X11TestWindow::State {
    Display* display = nullptr;
    Window window = 0;
    GC gc = nullptr;
};

X11TestWindow::X11TestWindow(const std::string& display, int x, int y, int width, int height)
    : state_(std::make_unique<State>()) {
    state_->display = XOpenDisplay(display.c_str());
    if (state_->display == nullptr) return;
    Display* d = state_->display;
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    attributes.background_pixel = BlackPixel(d, DefaultScreen(d));
    attributes.event_mask = ExposureMask;
    state_->window = XCreateWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect | CWBackPixel | CWEventMask,
                                   &attributes);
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

void X11TestWindow::Fill(int x, int y, int width, int height, uint32_t rgb) {
    if (!ok()) return;
    XSetForeground(state_->display, state_->gc, rgb);
    XFillRectangle(state_->display, state_->window, state_->gc, x, y,
                   static_cast<unsigned>(width), static_cast<unsigned>(height));
    XSync(state_->display, False);
}

void X11TestWindow::Destroy() {
    if (state_->display == nullptr) return;
    if (state_->gc != nullptr) XFreeGC(state_->display, state_->gc);
    if (state_->window != 0) XDestroyWindow(state_->display, state_->window);
    XCloseDisplay(state_->display);
    state_->display = nullptr;
    state_->window = 0;
    state_->gc = nullptr;
}

}  // namespace webrtc
