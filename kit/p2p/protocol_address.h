// Transport protocols of ICE and relay servers, and a server address with its protocol.
#pragma once

#include <optional>
#include <string_view>

#include "kit/net/socket_address.h"

namespace webrtc {

enum ProtocolType { PROTO_UDP = 0, PROTO_TCP = 1, PROTO_SSLTCP = 2, PROTO_TLS = 3 };

// "udp", "tcp", "ssltcp" or "tls".
const char* ProtoToString(ProtocolType proto);
std::optional<ProtocolType> StringToProto(std::string_view text);

struct ProtocolAddress {
  SocketAddress address;
  ProtocolType proto = PROTO_UDP;

  ProtocolAddress() = default;
  ProtocolAddress(const SocketAddress& a, ProtocolType p) : address(a), proto(p) {}
  bool operator==(const ProtocolAddress& o) const { return address == o.address && proto == o.proto; }
};

}  // namespace webrtc
