// An IP address or host name with a port. A host name keeps its text after it is resolved, so
// the name, not the address, is what is shown and sent to peers.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/net/ip_address.h"

namespace webrtc {

class SocketAddress {
 public:
  SocketAddress() = default;
  // `hostname` is an IP literal or a host name.
  SocketAddress(std::string_view hostname, int port);
  SocketAddress(const IPAddress& ip, int port);
  // Host byte order.
  SocketAddress(uint32_t ip_as_host_order_integer, int port);

  void Clear();
  bool IsNil() const;
  // The address is an IP literal or a name with a resolved IP.
  bool IsComplete() const;

  void SetIP(const IPAddress& ip);
  void SetIP(std::string_view hostname);
  // Sets the IP a host name resolved to; the name stays.
  void SetResolvedIP(const IPAddress& ip);
  void SetPort(int port);

  const std::string& hostname() const { return hostname_; }
  const IPAddress& ipaddr() const { return ip_; }
  uint16_t port() const { return port_; }
  int family() const { return ip_.family(); }
  bool IsUnresolvedIP() const;
  // Given by a host name (resolved or not) rather than by an IP literal.
  bool HasHostname() const { return !literal_ && !hostname_.empty(); }
  bool IsAnyIP() const { return IPIsAny(ip_); }
  bool IsLoopbackIP() const { return IPIsLoopback(ip_); }

  // The host name when it is not a literal, else the IP ("[...]" for IPv6).
  std::string HostAsURIString() const;
  std::string PortAsString() const;
  // Host and port: "1.2.3.4:5", "[::1]:5", "name:5".
  std::string ToString() const;
  // Parses "host:port", "1.2.3.4:port" or "[v6]:port".
  bool FromString(std::string_view text);

  bool operator==(const SocketAddress& other) const;
  bool operator!=(const SocketAddress& other) const { return !(*this == other); }
  bool operator<(const SocketAddress& other) const;
  bool EqualIPs(const SocketAddress& other) const;
  bool EqualPorts(const SocketAddress& other) const { return port_ == other.port_; }

  // Fills `storage` for the socket calls; returns its length, 0 when there is no IP.
  socklen_t ToSockAddrStorage(sockaddr_storage* storage) const;
  bool FromSockAddr(const sockaddr* addr, socklen_t len);

 private:
  std::string hostname_;
  IPAddress ip_;
  uint16_t port_ = 0;
  bool literal_ = false;
};

}  // namespace webrtc
