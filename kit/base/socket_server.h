// What a kit thread sleeps in between tasks. A thread made with Thread::Create() sleeps in a
// NullSocketServer (it only wakes for tasks); one made with Thread::CreateWithSocketServer()
// sleeps in an EpollSocketServer (epoll_socket_server.h), which also runs I/O handlers for the
// descriptors registered on it. That is how sockets live on the network thread:
//
//   // on the network thread (the thread that owns the server):
//   SocketServer* ss = Thread::Current()->socketserver();
//   ss->AddFd(fd, SocketServer::kIoRead, [this](uint32_t events) { OnReadable(events); });
//   ss->ModifyFd(fd, SocketServer::kIoRead | SocketServer::kIoWrite);   // want writability too
//   ...
//   ss->RemoveFd(fd);   // before close(fd)
//
// Handlers run on the owning thread, between tasks, one at a time. Watching is level-triggered:
// a handler that leaves data unread is called again. After RemoveFd returns (on the owning
// thread) the handler is never called again, even for events already collected in the same
// round. Errors and hang-ups are always reported, as kIoError together with kIoRead so that the
// reader sees the failure or end of stream from recv().
#ifndef KIT_BASE_SOCKET_SERVER_H_
#define KIT_BASE_SOCKET_SERVER_H_

#include <cstdint>
#include <functional>

#include "kit/base/event.h"
#include "kit/base/time_delta.h"

namespace webrtc {

class SocketServer {
public:
    static constexpr TimeDelta kForever = TimeDelta::PlusInfinity();

    enum IoEvent : uint32_t {
        kIoRead = 1u << 0,
        kIoWrite = 1u << 1,
        kIoError = 1u << 2,
    };
    // Called with the IoEvent bits that are ready.
    using IoHandler = std::function<void(uint32_t events)>;

    SocketServer() = default;
    SocketServer(const SocketServer&) = delete;
    SocketServer& operator=(const SocketServer&) = delete;
    virtual ~SocketServer() = default;

    // Sleeps until WakeUp(), until `max_wait` has passed, or (when `process_io`) until some
    // watched descriptor is ready, whose handlers then run. False on an unexpected error.
    virtual bool Wait(TimeDelta max_wait, bool process_io) = 0;
    // Ends the current or the next Wait early. Any thread may call it.
    virtual void WakeUp() = 0;

    // Descriptor watching; false when this server does not watch descriptors, when `fd` is
    // already watched (AddFd) or not watched (ModifyFd), or when the OS refuses.
    virtual bool AddFd(int fd, uint32_t events, IoHandler handler);
    virtual bool ModifyFd(int fd, uint32_t events);
    virtual void RemoveFd(int fd);
};

// Sleeps on an Event; watches no descriptors.
class NullSocketServer : public SocketServer {
public:
    bool Wait(TimeDelta max_wait, bool process_io) override;
    void WakeUp() override;

private:
    Event event_;
};

}  // namespace webrtc

#endif  // KIT_BASE_SOCKET_SERVER_H_
