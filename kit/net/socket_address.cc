/*
 * Keeps a port together with an IP, a host name, or a name and the IP it resolved to, and converts
 * that state to and from text and the OS socket structures. Constructors and parsers set the host
 * through SetIP(), which keeps the name, the IP and the literal flag in step; SetResolvedIP()
 * replaces the IP alone. Printing prefers a host name, while comparison and the socket calls go by
 * the IP.
 */
#include "kit/net/socket_address.h"

#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace webrtc {

SocketAddress::SocketAddress(std::string_view hostname, int port) {
  SetIP(hostname);
  SetPort(port);
}

SocketAddress::SocketAddress(const IPAddress& ip, int port) {
  SetIP(ip);
  SetPort(port);
}

SocketAddress::SocketAddress(uint32_t ip_as_host_order_integer, int port)
    : SocketAddress(IPAddress(ip_as_host_order_integer), port) {}

void SocketAddress::Clear() { *this = SocketAddress(); }

bool SocketAddress::IsNil() const { return hostname_.empty() && ip_.IsNil() && port_ == 0; }

bool SocketAddress::IsComplete() const { return !ip_.IsNil() && port_ != 0; }

// literal_ is false here although the host is an IP; the empty hostname_ is what makes
// HasHostname() and IsUnresolvedIP() false.
void SocketAddress::SetIP(const IPAddress& ip) {
  hostname_.clear();
  literal_ = false;
  ip_ = ip;
}

void SocketAddress::SetIP(std::string_view hostname) {
  hostname_ = std::string(hostname);
  literal_ = IPFromString(hostname, &ip_);
  // Drops an IP left from an earlier host, so that it is not paired with the new name.
  if (!literal_) ip_ = IPAddress();
}

void SocketAddress::SetResolvedIP(const IPAddress& ip) { ip_ = ip; }

void SocketAddress::SetPort(int port) { port_ = static_cast<uint16_t>(port); }

bool SocketAddress::IsUnresolvedIP() const {
  return ip_.IsNil() && !literal_ && !hostname_.empty();
}

std::string SocketAddress::HostAsURIString() const {
  if (!literal_ && !hostname_.empty()) return hostname_;
  if (ip_.family() == AF_INET6) return "[" + ip_.ToString() + "]";
  return ip_.ToString();
}

std::string SocketAddress::PortAsString() const { return std::to_string(port_); }

std::string SocketAddress::ToString() const { return HostAsURIString() + ":" + PortAsString(); }

bool SocketAddress::FromString(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return false;
    }
    // In "[::1]:5" the bracket closes at index 4, so the host is the 3 characters from index 1 and
    // the port starts at index 6.
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    IPAddress ip;
    if (!IPFromString(host, &ip) || ip.family() != AF_INET6) return false;
  } else {
    const size_t colon = text.rfind(':');
    // A second colon is refused: in "::1:5" nothing tells where the address ends, so IPv6 needs
    // brackets.
    if (colon == std::string_view::npos || text.find(':') != colon) return false;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  int port = 0;
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The number must run to the end of the text, so "5x" fails although from_chars reads the 5. No
  // member has changed yet, so a failed parse keeps the old address.
  if (host.empty() || port_text.empty() || ec != std::errc() ||
      end != port_text.data() + port_text.size() || port < 0 || port > 65535) {
    return false;
  }
  SetIP(host);
  SetPort(port);
  return true;
}

bool SocketAddress::EqualIPs(const SocketAddress& other) const {
  // With a concrete IP the names are ignored, so a resolved name equals its bare IP. Two
  // unresolved names share the nil IP, and only their names tell them apart.
  return ip_ == other.ip_ &&
         ((!IPIsAny(ip_) && !ip_.IsNil()) || hostname_ == other.hostname_);
}

bool SocketAddress::operator==(const SocketAddress& other) const {
  return EqualIPs(other) && EqualPorts(other);
}

bool SocketAddress::operator<(const SocketAddress& other) const {
  if (ip_ != other.ip_) return ip_ < other.ip_;
  // Names count under the same condition as in EqualIPs(), so of two unequal addresses one sorts
  // first.
  if ((IPIsAny(ip_) || ip_.IsNil()) && hostname_ != other.hostname_) {
    return hostname_ < other.hostname_;
  }
  return port_ < other.port_;
}

socklen_t SocketAddress::ToSockAddrStorage(sockaddr_storage* storage) const {
  std::memset(storage, 0, sizeof(*storage));
  if (ip_.family() == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(storage);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port_);
    sin->sin_addr = ip_.ipv4_address();
    return sizeof(sockaddr_in);
  }
  if (ip_.family() == AF_INET6) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(storage);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port_);
    sin6->sin6_addr = ip_.ipv6_address();
    return sizeof(sockaddr_in6);
  }
  return 0;
}

bool SocketAddress::FromSockAddr(const sockaddr* addr, socklen_t len) {
  // The length is checked before the cast; a short or foreign structure leaves the object
  // unchanged.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(addr);
    SetIP(IPAddress(sin->sin_addr));
    SetPort(ntohs(sin->sin_port));
    return true;
  }
  if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(addr);
    SetIP(IPAddress(sin6->sin6_addr));
    SetPort(ntohs(sin6->sin6_port));
    return true;
  }
  return false;
}

}  // namespace webrtc
