#include "io/interruptible_fd.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace sonorix::io {

namespace {

// One system call moves at most this much, so a large chunk never monopolises a pipe.
constexpr size_t kMaxBytesPerCall = 65536;

// Blocks SIGPIPE on the calling thread for the lifetime of the guard. A write into a pipe whose
// reader has gone then fails with EPIPE; the signal that the kernel still raises stays pending
// and is consumed before the old mask is restored, so it never reaches the process.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipeSet_);
        sigaddset(&pipeSet_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet_, &oldSet_);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;
    ~SigpipeGuard() {
        if (raised_ && !sigismember(&oldSet_, SIGPIPE)) {
            const timespec zero{};
            while (sigtimedwait(&pipeSet_, nullptr, &zero) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &oldSet_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    sigset_t pipeSet_{};
    sigset_t oldSet_{};
    bool raised_ = false;
};

} // namespace

InterruptibleFd::InterruptibleFd(UniqueFd fd) : fd_(std::move(fd)) {
    const int flags = fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        throw std::system_error(errno, std::generic_category(), "fcntl");
    }
    wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_.valid()) {
        throw std::system_error(errno, std::generic_category(), "eventfd");
    }
}

void InterruptibleFd::interrupt() {
    const uint64_t one = 1;
    while (::write(wake_.get(), &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

InterruptibleFd::Wait InterruptibleFd::wait_for(short events, int& error) {
    pollfd fds[2] = {{fd_.get(), events, 0}, {wake_.get(), POLLIN, 0}};
    for (;;) {
        const int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            error = errno;
            return Wait::FAILED;
        }
        // The wake-up event is never drained: once interrupted, always interrupted.
        if (fds[1].revents != 0) {
            return Wait::INTERRUPTED;
        }
        // Errors and hang-ups are reported by the read or write that follows.
        return Wait::READY;
    }
}

InterruptibleFd::Result InterruptibleFd::read_full(uint8_t* data, size_t size) {
    Result result;
    while (result.bytes < size) {
        // Wait first, also before the first read: a named pipe that no writer has opened yet
        // reads as ended, while poll() waits for its writer.
        switch (wait_for(POLLIN, result.error)) {
            case Wait::READY:
                break;
            case Wait::INTERRUPTED:
                result.outcome = Outcome::INTERRUPTED;
                return result;
            case Wait::FAILED:
                result.outcome = Outcome::FAILED;
                return result;
        }
        const size_t want = std::min(size - result.bytes, kMaxBytesPerCall);
        const ssize_t n = ::read(fd_.get(), data + result.bytes, want);
        if (n > 0) {
            result.bytes += static_cast<size_t>(n);
        } else if (n == 0) {
            result.outcome = Outcome::END;
            return result;
        } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
            result.outcome = Outcome::FAILED;
            result.error = errno;
            return result;
        }
    }
    return result;
}

InterruptibleFd::Result InterruptibleFd::write_all(const uint8_t* data, size_t size) {
    SigpipeGuard guard;
    Result result;
    while (result.bytes < size) {
        const size_t want = std::min(size - result.bytes, kMaxBytesPerCall);
        const ssize_t n = ::write(fd_.get(), data + result.bytes, want);
        if (n >= 0) {
            result.bytes += static_cast<size_t>(n);
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            if (errno == EPIPE) {
                guard.raised();
            }
            result.outcome = Outcome::FAILED;
            result.error = errno;
            return result;
        }
        switch (wait_for(POLLOUT, result.error)) {
            case Wait::READY:
                break;
            case Wait::INTERRUPTED:
                result.outcome = Outcome::INTERRUPTED;
                return result;
            case Wait::FAILED:
                result.outcome = Outcome::FAILED;
                return result;
        }
    }
    return result;
}

} // namespace sonorix::io
