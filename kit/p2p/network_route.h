// The path packets take on a transport: which adapters and whether a relay is used.
#pragma once

#include <cstdint>
#include <string>

#include "kit/net/adapter_type.h"

namespace webrtc {

// A forward declaration is enough for the reference parameter below and keeps this header from
// including candidate.h.
class Candidate;

// One end of a route, compared field by field. A default endpoint is of unknown adapter type with
// zero ids and no relay.
struct RouteEndpoint {
  RouteEndpoint() = default;
  RouteEndpoint(AdapterType type, uint16_t adapter, uint16_t network, bool turn)
      : adapter_type(type), adapter_id(adapter), network_id(network), uses_turn(turn) {}
  static RouteEndpoint FromCandidate(const Candidate& candidate);

  AdapterType adapter_type = ADAPTER_TYPE_UNKNOWN;
  uint16_t adapter_id = 0;
  uint16_t network_id = 0;
  bool uses_turn = false;

  bool operator==(const RouteEndpoint& o) const {
    return adapter_type == o.adapter_type && adapter_id == o.adapter_id &&
           network_id == o.network_id && uses_turn == o.uses_turn;
  }
  std::string ToString() const;
};

struct NetworkRoute {
  bool connected = false;
  RouteEndpoint local;
  RouteEndpoint remote;
  // Not part of operator==, so two routes that differ only in the last packet sent count as the
  // same path.
  int last_sent_packet_id = -1;
  int packet_overhead = 0;

  bool operator==(const NetworkRoute& o) const {
    return connected == o.connected && local == o.local && remote == o.remote &&
           packet_overhead == o.packet_overhead;
  }
  // Defined through operator==, so a field added there is covered here as well.
  bool operator!=(const NetworkRoute& o) const { return !(*this == o); }
  std::string DebugString() const;
};

}  // namespace webrtc
