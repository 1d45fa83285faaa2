// Makes sockets that live on one thread's socket server.
#pragma once

#include <memory>

#include "kit/net/socket.h"

namespace webrtc {

class SocketServer;

class SocketFactory {
 public:
  virtual ~SocketFactory() = default;
  // `type` is SOCK_DGRAM or SOCK_STREAM; null when the OS refuses.
  virtual std::unique_ptr<Socket> CreateSocket(int family, int type) = 0;
};

// Sockets on the socket server of the thread that uses them (the network thread). Every socket
// it makes must be used and destroyed on that thread.
class PhysicalSocketFactory : public SocketFactory {
 public:
  explicit PhysicalSocketFactory(SocketServer* socket_server) : socket_server_(socket_server) {}
  std::unique_ptr<Socket> CreateSocket(int family, int type) override;
  SocketServer* socket_server() const { return socket_server_; }

 private:
  SocketServer* socket_server_;
};

}  // namespace webrtc
