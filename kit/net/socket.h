// A non-blocking socket owned by one thread, reporting readiness through callbacks.
#pragma once

#include <cstddef>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "kit/net/callback_list.h"
#include "kit/net/socket_address.h"

namespace webrtc {

class Socket {
 public:
  enum ConnState { CS_CLOSED, CS_CONNECTING, CS_CONNECTED };
  enum Option {
    OPT_DONTFRAGMENT,
    OPT_RCVBUF,
    OPT_SNDBUF,
    OPT_NODELAY,
    OPT_IPV6_V6ONLY,
    OPT_DSCP,
    OPT_RTP_SENDTIME_EXTN_ID,
    OPT_SEND_ECN,
    OPT_RECV_ECN,
  };

  virtual ~Socket() = default;

  virtual SocketAddress GetLocalAddress() const = 0;
  virtual SocketAddress GetRemoteAddress() const = 0;
  virtual int Bind(const SocketAddress& address) = 0;
  virtual int Connect(const SocketAddress& address) = 0;
  virtual int Send(const void* data, size_t size) = 0;
  virtual int SendTo(const void* data, size_t size, const SocketAddress& address) = 0;
  // Fills `timestamp_us` with the arrival time on the kit clock when not null.
  virtual int Recv(void* buffer, size_t size, int64_t* timestamp_us) = 0;
  virtual int RecvFrom(void* buffer, size_t size, SocketAddress* from, int64_t* timestamp_us) = 0;
  virtual int Listen(int backlog) = 0;
  virtual std::unique_ptr<Socket> Accept(SocketAddress* address) = 0;
  virtual int Close() = 0;
  virtual int GetError() const = 0;
  virtual void SetError(int error) = 0;
  // The last call would have blocked (or a connect is in progress).
  bool IsBlocking() const {
    const int e = GetError();
    return e == EWOULDBLOCK || e == EAGAIN || e == EINPROGRESS;
  }
  virtual ConnState GetState() const = 0;
  virtual int GetOption(Option option, int* value) = 0;
  virtual int SetOption(Option option, int value) = 0;

  // Readiness, on the owning thread.
  CallbackList<Socket*> SignalReadEvent;
  CallbackList<Socket*> SignalWriteEvent;
  CallbackList<Socket*> SignalConnectEvent;
  CallbackList<Socket*, int> SignalCloseEvent;
};

}  // namespace webrtc
