// A Socket over a non-blocking OS descriptor watched by a SocketServer.
#pragma once

#include <memory>

#include "kit/net/socket.h"

namespace webrtc {

class SocketServer;

class PhysicalSocket : public Socket {
 public:
  // Opens a new descriptor; check GetError()/fd() for failure.
  PhysicalSocket(SocketServer* socket_server, int family, int type);
  // Adopts an accepted descriptor.
  PhysicalSocket(SocketServer* socket_server, int fd, int family, int type, ConnState state);
  ~PhysicalSocket() override;
  // A copy would hold the same descriptor number as the original, so copying is barred.
  PhysicalSocket(const PhysicalSocket&) = delete;
  PhysicalSocket& operator=(const PhysicalSocket&) = delete;

  int fd() const { return fd_; }

  SocketAddress GetLocalAddress() const override;
  SocketAddress GetRemoteAddress() const override;
  int Bind(const SocketAddress& address) override;
  int Connect(const SocketAddress& address) override;
  int Send(const void* data, size_t size) override;
  int SendTo(const void* data, size_t size, const SocketAddress& address) override;
  int Recv(void* buffer, size_t size, int64_t* timestamp_us) override;
  int RecvFrom(void* buffer, size_t size, SocketAddress* from, int64_t* timestamp_us) override;
  int Listen(int backlog) override;
  std::unique_ptr<Socket> Accept(SocketAddress* address) override;
  int Close() override;
  // Returns the stored code, not errno, so Socket::IsBlocking() goes by whatever was last put in
  // error_, including through SetError().
  int GetError() const override { return error_; }
  void SetError(int error) override { error_ = error; }
  ConnState GetState() const override { return state_; }
  int GetOption(Option option, int* value) override;
  int SetOption(Option option, int value) override;

 private:
  void Watch();
  void UpdateWatch();
  void OnIo(uint32_t events);
  int Fail();

  // A plain pointer that the socket does not own, so the server must stay alive for as long as the
  // socket uses it.
  SocketServer* socket_server_;
  // Starts at -1, which the OS does not hand out as a descriptor; 0 would be a valid one.
  int fd_ = -1;
  int family_;
  int type_;
  int error_ = 0;
  ConnState state_ = CS_CLOSED;
  bool watching_ = false;
  bool want_write_ = false;
  bool listening_ = false;
  SocketAddress remote_;
  // A copy of this pointer stays readable after the socket is destroyed, which a plain bool member
  // would not.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace webrtc
