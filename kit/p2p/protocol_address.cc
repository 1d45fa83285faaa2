/*
 * Maps ProtocolType values to their names and back through one table indexed by the enum, so table
 * and enum order must match.
 */
#include "kit/p2p/protocol_address.h"

namespace webrtc {
namespace {
constexpr const char* kProtoNames[] = {"udp", "tcp", "ssltcp", "tls"};
}

const char* ProtoToString(ProtocolType proto) { return kProtoNames[proto]; }

std::optional<ProtocolType> StringToProto(std::string_view text) {
  for (int i = PROTO_UDP; i <= PROTO_TLS; ++i) {
    if (text == kProtoNames[i]) return static_cast<ProtocolType>(i);
  }
  return std::nullopt;
}

}  // namespace webrtc
