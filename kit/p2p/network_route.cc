/*
 * Builds route endpoints from candidates and prints routes for logs. An endpoint made from a
 * candidate always has adapter id 0, so such endpoints differ only in network type, network id and
 * relay use. DebugString leaves out last_sent_packet_id.
 */
#include "kit/p2p/network_route.h"

#include "kit/p2p/candidate.h"

namespace webrtc {

RouteEndpoint RouteEndpoint::FromCandidate(const Candidate& candidate) {
  return RouteEndpoint(candidate.network_type(), 0, candidate.network_id(), candidate.is_relay());
}

std::string RouteEndpoint::ToString() const {
  return std::string("[adapter_type=") + AdapterTypeToString(adapter_type) +
         ", network_id=" + std::to_string(network_id) +
         ", uses_turn=" + (uses_turn ? "true" : "false") + "]";
}

std::string NetworkRoute::DebugString() const {
  return std::string("[connected=") + (connected ? "true" : "false") + ", local=" +
         local.ToString() + ", remote=" + remote.ToString() +
         ", packet_overhead=" + std::to_string(packet_overhead) + "]";
}

}  // namespace webrtc
