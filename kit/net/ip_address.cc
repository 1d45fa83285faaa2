/*
 * Builds, compares, prints, parses and classifies IP addresses held as a family tag plus bytes in
 * network order. Size() and bytes() pick the data that matches the tag, so comparison and
 * truncation work for both families. An unset address has size 0, and it is also what GetAnyIP,
 * GetLoopbackIP and TruncateIP return for input they cannot serve.
 */
#include "kit/net/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace webrtc {

IPAddress::IPAddress(const in_addr& v4) : family_(AF_INET), v4_(v4) {}
IPAddress::IPAddress(const in6_addr& v6) : family_(AF_INET6), v6_(v6) {}
IPAddress::IPAddress(uint32_t v4) : family_(AF_INET) { v4_.s_addr = htonl(v4); }

uint32_t IPAddress::v4AddressAsHostOrderInteger() const {
  return family_ == AF_INET ? ntohl(v4_.s_addr) : 0;
}

size_t IPAddress::Size() const {
  switch (family_) {
    case AF_INET:
      return sizeof(in_addr);
    case AF_INET6:
      return sizeof(in6_addr);
    default:
      return 0;
  }
}

const uint8_t* IPAddress::bytes() const {
  return family_ == AF_INET6 ? reinterpret_cast<const uint8_t*>(&v6_)
                             : reinterpret_cast<const uint8_t*>(&v4_);
}

std::string IPAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (family_ == AF_INET) {
    inet_ntop(AF_INET, &v4_, buf, sizeof(buf));
  } else if (family_ == AF_INET6) {
    inet_ntop(AF_INET6, &v6_, buf, sizeof(buf));
  }
  return buf;
}

bool IPAddress::operator==(const IPAddress& other) const {
  // Equal families imply equal sizes, so one Size() covers both sides. Two unset addresses compare
  // zero bytes and are equal.
  return family_ == other.family_ && std::memcmp(bytes(), other.bytes(), Size()) == 0;
}

bool IPAddress::operator<(const IPAddress& other) const {
  if (family_ != other.family_) return family_ < other.family_;
  return std::memcmp(bytes(), other.bytes(), Size()) < 0;
}

bool IPFromString(std::string_view text, IPAddress* out) {
  // inet_pton needs a terminated string; the longest IPv6 text fits in INET6_ADDRSTRLEN.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  in_addr v4;
  if (inet_pton(AF_INET, buf, &v4) == 1) {
    *out = IPAddress(v4);
    return true;
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, buf, &v6) == 1) {
    *out = IPAddress(v6);
    return true;
  }
  return false;
}

bool IPIsAny(const IPAddress& ip) {
  // Without the IsNil() test an unset address would match, because GetAnyIP(AF_UNSPEC) is unset
  // too.
  return !ip.IsNil() && ip == GetAnyIP(ip.family());
}

bool IPIsLoopback(const IPAddress& ip) {
  if (ip.family() == AF_INET) return (ip.v4AddressAsHostOrderInteger() >> 24) == 127;
  return ip.family() == AF_INET6 && ip == GetLoopbackIP(AF_INET6);
}

bool IPIsLinkLocal(const IPAddress& ip) {
  if (ip.family() == AF_INET) return (ip.v4AddressAsHostOrderInteger() >> 16) == 0xA9FE;
  // fe80::/10 fixes ten bits: the first byte and the top two of the second, so fe80 to febf match.
  return ip.family() == AF_INET6 && ip.bytes()[0] == 0xFE && (ip.bytes()[1] & 0xC0) == 0x80;
}

bool IPIsUnspec(const IPAddress& ip) { return ip.IsNil(); }

IPAddress GetAnyIP(int family) {
  if (family == AF_INET) return IPAddress(INADDR_ANY);
  if (family == AF_INET6) return IPAddress(in6addr_any);
  return IPAddress();
}

IPAddress GetLoopbackIP(int family) {
  if (family == AF_INET) return IPAddress(INADDR_LOOPBACK);
  if (family == AF_INET6) return IPAddress(in6addr_loopback);
  return IPAddress();
}

IPAddress TruncateIP(const IPAddress& ip, int length) {
  if (ip.IsNil() || length < 0) return IPAddress();
  const int bits = static_cast<int>(ip.Size() * 8);
  if (length >= bits) return ip;
  uint8_t buf[16] = {};
  std::memcpy(buf, ip.bytes(), ip.Size());
  for (int i = 0; i < static_cast<int>(ip.Size()); ++i) {
    const int keep = length - i * 8;
    if (keep <= 0) {
      buf[i] = 0;
    } else if (keep < 8) {
      buf[i] &= static_cast<uint8_t>(0xFF << (8 - keep));
    }
  }
  if (ip.family() == AF_INET) {
    in_addr v4;
    std::memcpy(&v4, buf, sizeof(v4));
    return IPAddress(v4);
  }
  in6_addr v6;
  std::memcpy(&v6, buf, sizeof(v6));
  return IPAddress(v6);
}

}  // namespace webrtc
