// Makes the packet sockets ICE ports use.
#pragma once

#include <cstdint>
#include <memory>

#include "kit/net/async_dns_resolver.h"
#include "kit/net/async_packet_socket.h"
#include "kit/net/socket_factory.h"

namespace webrtc {

struct PacketSocketTcpOptions {
  // PacketSocketFactory::Options bits.
  int opts = 0;
};

class PacketSocketFactory {
 public:
  enum Options {
    // TURN/STUN framing instead of RFC 4571 lengths.
    OPT_STUN = 0x04,
    OPT_TLS = 0x02,
  };

  virtual ~PacketSocketFactory() = default;
  // Binds within [min_port, max_port] when both are non-zero, else to `address`'s port.
  virtual std::unique_ptr<AsyncPacketSocket> CreateUdpSocket(const SocketAddress& address,
                                                             uint16_t min_port,
                                                             uint16_t max_port) = 0;
  virtual std::unique_ptr<AsyncListenSocket> CreateServerTcpSocket(const SocketAddress& address,
                                                                   uint16_t min_port,
                                                                   uint16_t max_port, int opts) = 0;
  virtual std::unique_ptr<AsyncPacketSocket> CreateClientTcpSocket(
      const SocketAddress& local_address, const SocketAddress& remote_address,
      const PacketSocketTcpOptions& tcp_options) = 0;
  virtual std::unique_ptr<AsyncDnsResolverInterface> CreateAsyncDnsResolver() = 0;
};

class BasicPacketSocketFactory : public PacketSocketFactory {
 public:
  // `socket_factory` must outlive this factory and belong to the thread that uses it.
  explicit BasicPacketSocketFactory(SocketFactory* socket_factory)
      : socket_factory_(socket_factory) {}

  std::unique_ptr<AsyncPacketSocket> CreateUdpSocket(const SocketAddress& address,
                                                     uint16_t min_port,
                                                     uint16_t max_port) override;
  std::unique_ptr<AsyncListenSocket> CreateServerTcpSocket(const SocketAddress& address,
                                                           uint16_t min_port, uint16_t max_port,
                                                           int opts) override;
  std::unique_ptr<AsyncPacketSocket> CreateClientTcpSocket(
      const SocketAddress& local_address, const SocketAddress& remote_address,
      const PacketSocketTcpOptions& tcp_options) override;
  std::unique_ptr<AsyncDnsResolverInterface> CreateAsyncDnsResolver() override;

  SocketFactory* socket_factory() const { return socket_factory_; }

 private:
  // Binds `socket` in the range, or to `address`'s own port when the range is empty.
  static bool BindInRange(Socket* socket, const SocketAddress& address, uint16_t min_port,
                          uint16_t max_port);

  SocketFactory* socket_factory_;
};

}  // namespace webrtc
