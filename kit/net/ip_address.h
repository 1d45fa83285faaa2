// IPv4 and IPv6 addresses as plain values, with the text forms peers exchange.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace webrtc {

class IPAddress {
 public:
  IPAddress() = default;
  explicit IPAddress(const in_addr& v4);
  explicit IPAddress(const in6_addr& v6);
  // Host byte order.
  explicit IPAddress(uint32_t v4);

  int family() const { return family_; }
  bool IsNil() const { return family_ == AF_UNSPEC; }
  in_addr ipv4_address() const { return v4_; }
  in6_addr ipv6_address() const { return v6_; }
  // Host byte order; 0 for anything but IPv4.
  uint32_t v4AddressAsHostOrderInteger() const;
  // 4 or 16 bytes in network order, 0 for an unset address.
  size_t Size() const;
  const uint8_t* bytes() const;

  // "1.2.3.4" or "2001:db8::1" (no brackets); empty when unset.
  std::string ToString() const;

  bool operator==(const IPAddress& other) const;
  bool operator!=(const IPAddress& other) const { return !(*this == other); }
  bool operator<(const IPAddress& other) const;

 private:
  int family_ = AF_UNSPEC;
  in_addr v4_{};
  in6_addr v6_{};
};

// Parses an IP literal (no brackets, no zone); false for anything else.
bool IPFromString(std::string_view text, IPAddress* out);
bool IPIsAny(const IPAddress& ip);
bool IPIsLoopback(const IPAddress& ip);
bool IPIsLinkLocal(const IPAddress& ip);
bool IPIsUnspec(const IPAddress& ip);
IPAddress GetAnyIP(int family);
IPAddress GetLoopbackIP(int family);
// The address with only its first `length` bits kept.
IPAddress TruncateIP(const IPAddress& ip, int length);

}  // namespace webrtc
