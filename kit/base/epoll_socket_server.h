// The network thread's socket server: an epoll set with an eventfd for wake-ups. See
// socket_server.h for how descriptors are watched.
#ifndef KIT_BASE_EPOLL_SOCKET_SERVER_H_
#define KIT_BASE_EPOLL_SOCKET_SERVER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "kit/base/socket_server.h"

namespace webrtc {

class EpollSocketServer : public SocketServer {
public:
    EpollSocketServer();
    ~EpollSocketServer() override;

    bool Wait(TimeDelta max_wait, bool process_io) override;
    void WakeUp() override;

    bool AddFd(int fd, uint32_t events, IoHandler handler) override;
    bool ModifyFd(int fd, uint32_t events) override;
    void RemoveFd(int fd) override;

private:
    struct Watch {
        int fd;
        std::shared_ptr<IoHandler> handler;
    };

    // Each registration gets a fresh id, carried in the epoll event, so an event collected
    // for a descriptor that was removed (or removed and added again) in the same round is
    // recognised as stale and dropped.
    uint64_t NextId();
    void DrainWakeUp();

    int epoll_fd_ = -1;
    int wake_fd_ = -1;
    std::mutex mutex_;
    uint64_t next_id_ = 1;                      // 0 is the wake-up descriptor
    std::unordered_map<int, uint64_t> ids_;     // fd -> registration id
    std::unordered_map<uint64_t, Watch> watches_;  // registration id -> watch
};

}  // namespace webrtc

#endif  // KIT_BASE_EPOLL_SOCKET_SERVER_H_
