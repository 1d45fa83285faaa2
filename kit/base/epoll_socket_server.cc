/*
 * Waits on an epoll set and calls the handlers registered for the descriptors that are ready.
 * AddFd puts a fresh id into the epoll event and files the handler under it; Wait reads the id
 * back from the event and looks the handler up. The maps and the id counter are shared under
 * mutex_, which is released before a handler runs. WakeUp makes the eventfd readable, which ends a
 * Wait in progress or, if none is running, the next one.
 */
#include "kit/base/epoll_socket_server.h"

#include <errno.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>

#include "kit/base/checks.h"
#include "kit/base/logging.h"

namespace webrtc {
namespace {

constexpr uint64_t kWakeUpId = 0;
constexpr int kMaxEventsPerWait = 128;

uint32_t ToEpollEvents(uint32_t events) {
    uint32_t result = 0;
    if (events & SocketServer::kIoRead) result |= EPOLLIN | EPOLLRDHUP;
    if (events & SocketServer::kIoWrite) result |= EPOLLOUT;
    return result;
}

// Epoll reports EPOLLERR and EPOLLHUP even when they were not asked for. They also set kIoRead, so
// a handler that looks only at reads still runs its read path: EPOLLHUP alone becomes kIoError |
// kIoRead.
uint32_t FromEpollEvents(uint32_t events) {
    uint32_t result = 0;
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLPRI)) result |= SocketServer::kIoRead;
    if (events & EPOLLOUT) result |= SocketServer::kIoWrite;
    if (events & (EPOLLERR | EPOLLHUP)) result |= SocketServer::kIoError | SocketServer::kIoRead;
    return result;
}

// Milliseconds for epoll_wait, rounded up so a short wait does not turn into a busy loop.
int ToEpollTimeout(TimeDelta wait) {
    if (wait.IsPlusInfinity()) return -1;
    if (wait <= TimeDelta::Zero()) return 0;
    constexpr int64_t kMaxTimeoutMs = 24 * 60 * 60 * 1000;
    // 1500 us becomes (1500 + 999) / 1000 = 2 ms. The cap of 86,400,000 ms keeps the result within
    // an int, so a longer finite wait ends after a day.
    return static_cast<int>(std::min<int64_t>((wait.us() + 999) / 1000, kMaxTimeoutMs));
}

}  // namespace

EpollSocketServer::EpollSocketServer() {
    epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
    RTC_CHECK(epoll_fd_ >= 0) << "epoll_create1: " << strerror(errno);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    RTC_CHECK(wake_fd_ >= 0) << "eventfd: " << strerror(errno);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = kWakeUpId;
    RTC_CHECK(epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0)
        << "epoll_ctl: " << strerror(errno);
}

EpollSocketServer::~EpollSocketServer() {
    close(wake_fd_);
    close(epoll_fd_);
}

uint64_t EpollSocketServer::NextId() { return next_id_++; }

bool EpollSocketServer::AddFd(int fd, uint32_t events, IoHandler handler) {
    if (fd < 0 || !handler) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    if (ids_.count(fd) != 0) return false;
    // The lock is held from here until both maps are filled, so a Wait that already sees an event
    // for this id blocks on the mutex and then finds the watch. A failed add uses up its id, which
    // is never given out again.
    const uint64_t id = NextId();
    epoll_event ev{};
    ev.events = ToEpollEvents(events);
    ev.data.u64 = id;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
        RTC_LOG(LS_WARNING) << "epoll_ctl(ADD) failed for fd " << fd << ": " << strerror(errno);
        return false;
    }
    ids_[fd] = id;
    watches_.emplace(id, Watch{fd, std::make_shared<IoHandler>(std::move(handler))});
    return true;
}

bool EpollSocketServer::ModifyFd(int fd, uint32_t events) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ids_.find(fd);
    if (it == ids_.end()) return false;
    epoll_event ev{};
    ev.events = ToEpollEvents(events);
    // EPOLL_CTL_MOD replaces the user data along with the event mask, so the id has to be passed
    // again.
    ev.data.u64 = it->second;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, fd, &ev) != 0) {
        RTC_LOG(LS_WARNING) << "epoll_ctl(MOD) failed for fd " << fd << ": " << strerror(errno);
        return false;
    }
    return true;
}

void EpollSocketServer::RemoveFd(int fd) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = ids_.find(fd);
    if (it == ids_.end()) return;
    // Fails only if the descriptor was already closed, which removed it from the set anyway.
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    watches_.erase(it->second);
    ids_.erase(it);
}

void EpollSocketServer::WakeUp() {
    const uint64_t one = 1;
    // EAGAIN means the counter is already non-zero: a wake-up is pending anyway.
    [[maybe_unused]] ssize_t written = write(wake_fd_, &one, sizeof(one));
}

void EpollSocketServer::DrainWakeUp() {
    uint64_t count = 0;
    // One read resets the eventfd counter to zero, so several WakeUp calls collapse into one. Left
    // unread, the level-triggered descriptor would end every following wait at once.
    [[maybe_unused]] ssize_t got = read(wake_fd_, &count, sizeof(count));
}

bool EpollSocketServer::Wait(TimeDelta max_wait, bool process_io) {
    std::array<epoll_event, kMaxEventsPerWait> events{};
    const int n = epoll_wait(epoll_fd_, events.data(), kMaxEventsPerWait, ToEpollTimeout(max_wait));
    if (n < 0) {
        // A signal counts as an ordinary early return, not a failure.
        if (errno == EINTR) return true;
        RTC_LOG(LS_ERROR) << "epoll_wait failed: " << strerror(errno);
        return false;
    }
    for (int i = 0; i < n; ++i) {
        const uint64_t id = events[i].data.u64;
        if (id == kWakeUpId) {
            DrainWakeUp();
            continue;
        }
        // Skipped events are not lost: the set is level-triggered, so a later wait reports a
        // descriptor that is still ready.
        if (!process_io) continue;
        std::shared_ptr<IoHandler> handler;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = watches_.find(id);
            if (it == watches_.end()) continue;  // removed by an earlier handler this round
            // Sharing ownership keeps the handler alive through its own call, even if it removes
            // its descriptor. Calling it without the lock lets it use AddFd, ModifyFd and
            // RemoveFd, which take the same mutex.
            handler = it->second.handler;
        }
        (*handler)(FromEpollEvents(events[i].events));
    }
    return true;
}

}  // namespace webrtc
