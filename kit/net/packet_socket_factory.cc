/*
 * Makes sockets in two layers: a Socket from the SocketFactory is bound or starts connecting here,
 * then moves into the wrapper that gives it packet semantics. When creating, binding or connecting
 * fails, the result is null and the unfinished socket is destroyed on return.
 */
#include "kit/net/packet_socket_factory.h"

#include "kit/net/async_tcp_socket.h"
#include "kit/net/async_udp_socket.h"

namespace webrtc {

bool BasicPacketSocketFactory::BindInRange(Socket* socket, const SocketAddress& address,
                                           uint16_t min_port, uint16_t max_port) {
  if (min_port == 0 && max_port == 0) return socket->Bind(address) == 0;
  // The counter is wider than the ports so that the loop ends when max_port is 65535; a uint16_t
  // would wrap to 0. Ports are tried in ascending order, and none when max_port is below min_port.
  for (uint32_t port = min_port; port <= max_port; ++port) {
    if (socket->Bind(SocketAddress(address.ipaddr(), static_cast<int>(port))) == 0) return true;
  }
  return false;
}

std::unique_ptr<AsyncPacketSocket> BasicPacketSocketFactory::CreateUdpSocket(
    const SocketAddress& address, uint16_t min_port, uint16_t max_port) {
  std::unique_ptr<Socket> socket = socket_factory_->CreateSocket(address.family(), SOCK_DGRAM);
  if (!socket || !BindInRange(socket.get(), address, min_port, max_port)) return nullptr;
  return std::make_unique<AsyncUDPSocket>(std::move(socket));
}

std::unique_ptr<AsyncListenSocket> BasicPacketSocketFactory::CreateServerTcpSocket(
    const SocketAddress& address, uint16_t min_port, uint16_t max_port, int) {
  std::unique_ptr<Socket> socket = socket_factory_->CreateSocket(address.family(), SOCK_STREAM);
  if (!socket || !BindInRange(socket.get(), address, min_port, max_port)) return nullptr;
  return std::make_unique<AsyncTcpListenSocket>(std::move(socket));
}

std::unique_ptr<AsyncPacketSocket> BasicPacketSocketFactory::CreateClientTcpSocket(
    const SocketAddress& local_address, const SocketAddress& remote_address,
    const PacketSocketTcpOptions& tcp_options) {
  if (tcp_options.opts & OPT_TLS) return nullptr;
  std::unique_ptr<Socket> socket =
      socket_factory_->CreateSocket(remote_address.family(), SOCK_STREAM);
  if (!socket) return nullptr;
  // Binding to a given address (not its port) keeps the connection on the chosen network.
  if (!local_address.IsNil() &&
      socket->Bind(SocketAddress(local_address.ipaddr(), 0)) != 0) {
    return nullptr;
  }
  // The result is ignored: without this option the connection still works, with small writes
  // possibly delayed.
  socket->SetOption(Socket::OPT_NODELAY, 1);
  // Success may mean just that connecting has begun: PhysicalSocket returns 0 while the handshake
  // runs and reports the outcome later through its signals.
  if (socket->Connect(remote_address) != 0) return nullptr;
  if (tcp_options.opts & OPT_STUN) return std::make_unique<AsyncStunTCPSocket>(std::move(socket));
  return std::make_unique<AsyncTCPSocket>(std::move(socket));
}

std::unique_ptr<AsyncDnsResolverInterface> BasicPacketSocketFactory::CreateAsyncDnsResolver() {
  return std::make_unique<AsyncDnsResolver>();
}

}  // namespace webrtc
