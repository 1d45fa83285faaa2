/*
 * Implements Socket on a non-blocking file descriptor whose events come from a SocketServer. The
 * constructors register the descriptor, OnIo() turns its events into connect, read, write and
 * close signals, and Close() unregisters it. Read interest lasts while the descriptor is watched,
 * whereas write interest is switched on by want_write_ during a connect or after a send that could
 * not finish. Failing calls return -1 or null and leave the reason in error_.
 */
#include "kit/net/physical_socket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kit/base/socket_server.h"
#include "kit/base/time_utils.h"
#include "kit/net/socket_factory.h"

namespace webrtc {
namespace {

// Maps a portable option to the system's level and name, which for some options depend on the
// family. Callers report a false result as ENOPROTOOPT.
bool ToLevelAndName(Socket::Option option, int family, int* level, int* name) {
  switch (option) {
    case Socket::OPT_DONTFRAGMENT:
      *level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
      *name = family == AF_INET6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER;
      return true;
    case Socket::OPT_RCVBUF:
      *level = SOL_SOCKET;
      *name = SO_RCVBUF;
      return true;
    case Socket::OPT_SNDBUF:
      *level = SOL_SOCKET;
      *name = SO_SNDBUF;
      return true;
    case Socket::OPT_NODELAY:
      *level = IPPROTO_TCP;
      *name = TCP_NODELAY;
      return true;
    case Socket::OPT_IPV6_V6ONLY:
      *level = IPPROTO_IPV6;
      *name = IPV6_V6ONLY;
      return true;
    case Socket::OPT_DSCP:
      *level = family == AF_INET6 ? IPPROTO_IPV6 : IPPROTO_IP;
      *name = family == AF_INET6 ? IPV6_TCLASS : IP_TOS;
      return true;
    default:
      return false;
  }
}

}  // namespace

PhysicalSocket::PhysicalSocket(SocketServer* socket_server, int family, int type)
    : socket_server_(socket_server), family_(family), type_(type) {
  fd_ = ::socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = errno;
    return;
  }
  // Datagrams need no handshake, so the socket counts as connected from the start.
  if (type == SOCK_DGRAM) state_ = CS_CONNECTED;
  Watch();
}

PhysicalSocket::PhysicalSocket(SocketServer* socket_server, int fd, int family, int type,
                               ConnState state)
    : socket_server_(socket_server), fd_(fd), family_(family), type_(type), state_(state) {
  Watch();
}

// Clearing the flag tells an OnIo() still on the stack that the object is gone. Close() then
// removes the callback, which holds a raw `this`.
PhysicalSocket::~PhysicalSocket() {
  *alive_ = false;
  Close();
}

void PhysicalSocket::Watch() {
  watching_ = socket_server_->AddFd(fd_, SocketServer::kIoRead,
                                    [this](uint32_t events) { OnIo(events); });
}

void PhysicalSocket::UpdateWatch() {
  if (!watching_) return;
  // Write interest is requested only when needed: a level-triggered server would otherwise report
  // an idle socket as writable again and again.
  const uint32_t write = want_write_ ? uint32_t{SocketServer::kIoWrite} : 0u;
  socket_server_->ModifyFd(fd_, SocketServer::kIoRead | write);
}

int PhysicalSocket::Fail() {
  // Must run right after the failing call, before another one overwrites errno.
  error_ = errno;
  return -1;
}

void PhysicalSocket::OnIo(uint32_t events) {
  if (state_ == CS_CONNECTING && (events & (SocketServer::kIoWrite | SocketServer::kIoError))) {
    int err = 0;
    socklen_t len = sizeof(err);
    // A writable event alone does not mean success; SO_ERROR holds the real outcome of the
    // connect.
    getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
    want_write_ = false;
    if (err == 0) {
      state_ = CS_CONNECTED;
      UpdateWatch();
      SignalConnectEvent.Send(this);
    } else {
      error_ = err;
      state_ = CS_CLOSED;
      // The descriptor is unregistered but stays open until Close(), which sees watching_ false
      // and does not remove it twice.
      socket_server_->RemoveFd(fd_);
      watching_ = false;
      SignalCloseEvent.Send(this, err);
    }
    return;
  }
  // A receiver may destroy this socket; nothing of it is touched once that happened.
  const bool writable = (events & SocketServer::kIoWrite) && want_write_;
  // Errors are passed on as readable, so that the receiver's next read can pick up the error.
  const bool readable = events & (SocketServer::kIoRead | SocketServer::kIoError);
  // This copy keeps the flag alive after the socket itself is destroyed.
  const std::shared_ptr<bool> alive = alive_;
  if (writable) {
    // Cleared before the signals, so a receiver whose send blocks again can set it anew.
    want_write_ = false;
    UpdateWatch();
  }
  if (readable) SignalReadEvent.Send(this);
  if (writable && *alive) SignalWriteEvent.Send(this);
}

SocketAddress PhysicalSocket::GetLocalAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  SocketAddress address;
  if (fd_ >= 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    address.FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
  }
  return address;
}

SocketAddress PhysicalSocket::GetRemoteAddress() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  SocketAddress address;
  if (fd_ >= 0 && getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    address.FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
    return address;
  }
  // Before a connect completes getpeername fails, so the address given to Connect() is the answer.
  return remote_;
}

int PhysicalSocket::Bind(const SocketAddress& address) {
  sockaddr_storage ss;
  const socklen_t len = address.ToSockAddrStorage(&ss);
  if (len == 0) {
    error_ = EINVAL;
    return -1;
  }
  return ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0 ? 0 : Fail();
}

int PhysicalSocket::Connect(const SocketAddress& address) {
  sockaddr_storage ss;
  const socklen_t len = address.ToSockAddrStorage(&ss);
  if (len == 0) {
    error_ = EINVAL;
    return -1;
  }
  remote_ = address;
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 && errno != EINPROGRESS) {
    return Fail();
  }
  if (type_ == SOCK_STREAM) {
    // Completion, immediate or not, is reported by the first writable event.
    state_ = CS_CONNECTING;
    want_write_ = true;
    UpdateWatch();
  }
  return 0;
}

int PhysicalSocket::Send(const void* data, size_t size) {
  const ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL);
  if (n < 0) {
    Fail();
    if (IsBlocking()) {
      want_write_ = true;
      UpdateWatch();
    }
    return -1;
  }
  // A stream may take part of the data: if 600 of 1000 bytes fit, 600 is returned and the caller
  // must send the other 400 itself, with the write event telling it when.
  if (static_cast<size_t>(n) < size) {
    want_write_ = true;
    UpdateWatch();
  }
  return static_cast<int>(n);
}

int PhysicalSocket::SendTo(const void* data, size_t size, const SocketAddress& address) {
  sockaddr_storage ss;
  const socklen_t len = address.ToSockAddrStorage(&ss);
  if (len == 0) {
    error_ = EINVAL;
    return -1;
  }
  const ssize_t n =
      ::sendto(fd_, data, size, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&ss), len);
  // Unlike Send(), there is no partial case: a datagram is sent whole or not at all.
  if (n < 0) {
    Fail();
    if (IsBlocking()) {
      want_write_ = true;
      UpdateWatch();
    }
    return -1;
  }
  return static_cast<int>(n);
}

int PhysicalSocket::Recv(void* buffer, size_t size, int64_t* timestamp_us) {
  const ssize_t n = ::recv(fd_, buffer, size, 0);
  if (n < 0) return Fail();
  // The size test matters because a read into an empty buffer also returns 0 without the stream
  // having ended.
  if (n == 0 && type_ == SOCK_STREAM && size > 0) {
    // End of stream: stop watching, or the level-triggered server would report it forever.
    socket_server_->RemoveFd(fd_);
    watching_ = false;
    state_ = CS_CLOSED;
  }
  // The time at which the data was read, not when it reached the machine.
  if (timestamp_us) *timestamp_us = TimeMicros();
  return static_cast<int>(n);
}

int PhysicalSocket::RecvFrom(void* buffer, size_t size, SocketAddress* from,
                             int64_t* timestamp_us) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  const ssize_t n = ::recvfrom(fd_, buffer, size, 0, reinterpret_cast<sockaddr*>(&ss), &len);
  if (n < 0) return Fail();
  if (from) from->FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
  if (timestamp_us) *timestamp_us = TimeMicros();
  return static_cast<int>(n);
}

int PhysicalSocket::Listen(int backlog) {
  if (::listen(fd_, backlog) != 0) return Fail();
  listening_ = true;
  // Shares its state with a connecting socket, but want_write_ stays unset; incoming connections
  // show up as read events, which OnIo() passes to SignalReadEvent.
  state_ = CS_CONNECTING;
  return 0;
}

std::unique_ptr<Socket> PhysicalSocket::Accept(SocketAddress* address) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  // An accepted descriptor does not inherit the non-blocking mode on Linux, so the flags are given
  // again.
  const int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len,
                           SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) {
    Fail();
    return nullptr;
  }
  if (address) address->FromSockAddr(reinterpret_cast<sockaddr*>(&ss), len);
  return std::make_unique<PhysicalSocket>(socket_server_, fd, family_, type_, CS_CONNECTED);
}

int PhysicalSocket::Close() {
  if (fd_ < 0) return 0;
  // Unregistered before closing, since the system may reuse the number for the next descriptor
  // opened. Repeated calls return 0 from the check above.
  if (watching_) socket_server_->RemoveFd(fd_);
  watching_ = false;
  const int rv = ::close(fd_);
  fd_ = -1;
  state_ = CS_CLOSED;
  return rv;
}

int PhysicalSocket::GetOption(Option option, int* value) {
  int level = 0;
  int name = 0;
  if (!ToLevelAndName(option, family_, &level, &name)) {
    error_ = ENOPROTOOPT;
    return -1;
  }
  socklen_t len = sizeof(*value);
  if (getsockopt(fd_, level, name, value, &len) != 0) return Fail();
  // DSCP is the upper six bits of the traffic class byte: SetOption() stores 46 as 184, and this
  // shift turns 184 back into 46.
  if (option == OPT_DSCP) *value >>= 2;
  // Any discovery mode except "don't" reads as 1, so the result is a flag rather than the system's
  // mode number.
  if (option == OPT_DONTFRAGMENT) *value = *value != IP_PMTUDISC_DONT;
  return 0;
}

int PhysicalSocket::SetOption(Option option, int value) {
  int level = 0;
  int name = 0;
  if (!ToLevelAndName(option, family_, &level, &name)) {
    error_ = ENOPROTOOPT;
    return -1;
  }
  if (option == OPT_DSCP) value <<= 2;
  if (option == OPT_DONTFRAGMENT) value = value ? IP_PMTUDISC_DO : IP_PMTUDISC_DONT;
  return setsockopt(fd_, level, name, &value, sizeof(value)) == 0 ? 0 : Fail();
}

std::unique_ptr<Socket> PhysicalSocketFactory::CreateSocket(int family, int type) {
  auto socket = std::make_unique<PhysicalSocket>(socket_server_, family, type);
  // The constructor cannot return an error, so a negative descriptor is the sign that the system
  // refused the socket.
  if (socket->fd() < 0) return nullptr;
  return socket;
}

}  // namespace webrtc
