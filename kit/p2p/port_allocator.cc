/*
 * Validates and stores the settings that gathering works from, and sets up the data a session
 * starts with. SetConfiguration and SetPortRange check their input before writing, so a refused
 * call leaves the earlier settings in force. CreateSession passes its arguments on to the
 * subclass's CreateSessionInternal, which builds the session.
 */
#include "kit/p2p/port_allocator.h"

namespace webrtc {
namespace {
// The kit's limit on pre-gathered sessions.
constexpr int kMaxCandidatePoolSize = 20;
}  // namespace

// Starts with a single endpoint; further ones added to `ports` share these credentials.
RelayServerConfig::RelayServerConfig(const SocketAddress& address, std::string_view username,
                                     std::string_view password, ProtocolType proto)
    : credentials(username, password) {
  ports.emplace_back(address, proto);
}

RelayServerConfig::RelayServerConfig(std::string_view address, int port,
                                     std::string_view username, std::string_view password,
                                     ProtocolType proto)
    : RelayServerConfig(SocketAddress(address, port), username, password, proto) {}

// The flags are copied, so a later set_flags on the allocator does not change flags() of this
// session.
PortAllocatorSession::PortAllocatorSession(std::string_view content_name, int component,
                                           std::string_view ice_ufrag, std::string_view ice_pwd,
                                           uint32_t flags)
    : flags_(flags),
      content_name_(content_name),
      component_(component),
      ice_ufrag_(ice_ufrag),
      ice_pwd_(ice_pwd) {}

bool PortAllocator::SetConfiguration(const std::set<SocketAddress>& stun_servers,
                                     const std::vector<RelayServerConfig>& turn_servers,
                                     int candidate_pool_size, PortPrunePolicy,
                                     TurnCustomizer* turn_customizer,
                                     const std::optional<int>&) {
  // Both ends count as valid: 0 and 20 pass, -1 and 21 are refused.
  if (candidate_pool_size < 0 || candidate_pool_size > kMaxCandidatePoolSize) return false;
  stun_servers_ = stun_servers;
  turn_servers_ = turn_servers;
  // The first server gets the highest relay preference.
  for (size_t i = 0; i < turn_servers_.size(); ++i) {
    // Overwrites whatever priority the caller had set. Three servers get 3, 2 and 1, so even the
    // last one stays above the default of 0.
    turn_servers_[i].priority = static_cast<int>(turn_servers_.size() - i);
  }
  candidate_pool_size_ = candidate_pool_size;
  turn_customizer_ = turn_customizer;
  return true;
}

std::unique_ptr<PortAllocatorSession> PortAllocator::CreateSession(std::string_view content_name,
                                                                   int component,
                                                                   std::string_view ice_ufrag,
                                                                   std::string_view ice_pwd) {
  return CreateSessionInternal(content_name, component, ice_ufrag, ice_pwd);
}

bool PortAllocator::SetPortRange(uint16_t min_port, uint16_t max_port) {
  // Equal bounds are accepted as a range of one port.
  if (min_port > max_port) return false;
  min_port_ = min_port;
  max_port_ = max_port;
  return true;
}

}  // namespace webrtc
