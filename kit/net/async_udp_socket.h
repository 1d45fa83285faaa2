// UDP datagrams over a Socket.
#pragma once

#include <memory>
#include <vector>

#include "kit/net/async_packet_socket.h"
#include "kit/net/socket_factory.h"

namespace webrtc {

// Presents one owned Socket as a packet socket for datagrams. Option, error, remote address and
// close calls pass straight to the wrapped socket, while the local address is answered from a
// stored copy without asking it.
class AsyncUDPSocket : public AsyncPacketSocket {
 public:
  // Binds a new UDP socket to `bind_address`; null on failure.
  static std::unique_ptr<AsyncUDPSocket> Create(SocketFactory* factory,
                                                const SocketAddress& bind_address);
  explicit AsyncUDPSocket(std::unique_ptr<Socket> socket);
  ~AsyncUDPSocket() override;

  SocketAddress GetLocalAddress() const override { return local_address_; }
  SocketAddress GetRemoteAddress() const override { return socket_->GetRemoteAddress(); }
  int Send(const void* data, size_t size, const PacketOptions& options) override;
  int SendTo(const void* data, size_t size, const SocketAddress& address,
             const PacketOptions& options) override;
  int Close() override { return socket_->Close(); }
  // Constant by design of the interface's states: a datagram socket has no handshake to report,
  // and the answer stays the same after Close().
  State GetState() const override { return STATE_BOUND; }
  int GetOption(Socket::Option option, int* value) override {
    return socket_->GetOption(option, value);
  }
  int SetOption(Socket::Option option, int value) override {
    return socket_->SetOption(option, value);
  }
  int GetError() const override { return socket_->GetError(); }
  void SetError(int error) override { socket_->SetError(error); }

 private:
  void OnReadEvent();

  // Owned here, so the wrapped socket is destroyed together with this object.
  std::unique_ptr<Socket> socket_;
  SocketAddress local_address_;
  std::vector<uint8_t> buffer_;
};

}  // namespace webrtc
