// Gathering policy (flags, candidate filter, servers) and the sessions that gather ports for
// one ICE transport.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/net/callback_list.h"
#include "kit/p2p/candidate.h"
#include "kit/p2p/port.h"
#include "kit/p2p/protocol_address.h"

namespace webrtc {

// Bits to be combined with |, which yields an integer and not this enum, hence the plain uint32_t
// wherever flags are held. Some bits disable and others enable, so 0 does not stand for everything
// off, only for no DISABLE and no ENABLE bit set.
enum PortAllocatorFlags : uint32_t {
  PORTALLOCATOR_DISABLE_UDP = 0x01,
  PORTALLOCATOR_DISABLE_STUN = 0x02,
  PORTALLOCATOR_DISABLE_RELAY = 0x04,
  PORTALLOCATOR_DISABLE_TCP = 0x08,
  PORTALLOCATOR_ENABLE_IPV6 = 0x40,
  PORTALLOCATOR_ENABLE_SHARED_SOCKET = 0x100,
  PORTALLOCATOR_ENABLE_STUN_RETRANSMIT_ATTRIBUTE = 0x200,
  PORTALLOCATOR_DISABLE_ADAPTER_ENUMERATION = 0x400,
  PORTALLOCATOR_DISABLE_DEFAULT_LOCAL_CANDIDATE = 0x800,
  PORTALLOCATOR_DISABLE_UDP_RELAY = 0x1000,
  PORTALLOCATOR_DISABLE_COSTLY_NETWORKS = 0x2000,
  PORTALLOCATOR_ENABLE_IPV6_ON_WIFI = 0x4000,
};

// One bit per candidate kind: CF_HOST | CF_RELAY is 0x5 and leaves out the reflexive bit. CF_ALL
// is the three bits together, so a new kind needs its bit added there too.
enum CandidateFilter : uint32_t {
  CF_NONE = 0x0,
  CF_HOST = 0x1,
  CF_REFLEXIVE = 0x2,
  CF_RELAY = 0x4,
  CF_ALL = 0x7,
};

enum PortPrunePolicy { NO_PRUNE, PRUNE_BASED_ON_PRIORITY, KEEP_FIRST_READY };

enum class TlsCertPolicy { TLS_CERT_POLICY_SECURE, TLS_CERT_POLICY_INSECURE_NO_CHECK };

struct RelayCredentials {
  RelayCredentials() = default;
  RelayCredentials(std::string_view user, std::string_view pass) : username(user), password(pass) {}
  std::string username;
  std::string password;
};

struct RelayServerConfig {
  RelayServerConfig() = default;
  RelayServerConfig(const SocketAddress& address, std::string_view username,
                    std::string_view password, ProtocolType proto);
  RelayServerConfig(std::string_view address, int port, std::string_view username,
                    std::string_view password, ProtocolType proto);

  // One entry per address and protocol, so a server reached over both UDP and TCP has two. Empty
  // after default construction.
  std::vector<ProtocolAddress> ports;
  RelayCredentials credentials;
  // Higher gets a higher relay preference; the allocator sets it from the list order.
  int priority = 0;
  // Neither of the filling constructors takes a policy, so the other value has to be assigned
  // afterwards, server by server.
  TlsCertPolicy tls_cert_policy = TlsCertPolicy::TLS_CERT_POLICY_SECURE;
  std::string turn_logging_id;
};

class TurnCustomizer;

// Base of one gathering run. Its name, component, credentials and flags have no setters, so new
// ICE credentials need a new session. Subclasses do the gathering; results can be polled through
// the Ready methods or followed through the callback lists.
class PortAllocatorSession {
 public:
  PortAllocatorSession(std::string_view content_name, int component, std::string_view ice_ufrag,
                       std::string_view ice_pwd, uint32_t flags);
  // Virtual because CreateSession hands sessions out as pointers to this base, and they are
  // deleted through it.
  virtual ~PortAllocatorSession() = default;

  uint32_t flags() const { return flags_; }
  const std::string& content_name() const { return content_name_; }
  int component() const { return component_; }
  const std::string& ice_ufrag() const { return ice_ufrag_; }
  const std::string& ice_pwd() const { return ice_pwd_; }

  virtual void StartGettingPorts() = 0;
  virtual void StopGettingPorts() = 0;
  virtual bool IsGettingPorts() = 0;
  virtual std::vector<Port*> ReadyPorts() const = 0;
  virtual std::vector<Candidate> ReadyCandidates() const = 0;
  virtual bool CandidatesAllocationDone() const = 0;

  // Each of these lists passes the session first, so one handler can serve several sessions and
  // tell them apart.
  CallbackList<PortAllocatorSession*, Port*> SignalPortReady;
  CallbackList<PortAllocatorSession*, const std::vector<Candidate>&> SignalCandidatesReady;
  CallbackList<PortAllocatorSession*, const IceCandidateErrorEvent&> SignalCandidateError;
  CallbackList<PortAllocatorSession*> SignalCandidatesAllocationDone;

 private:
  uint32_t flags_;
  std::string content_name_;
  int component_;
  std::string ice_ufrag_;
  std::string ice_pwd_;
};

// Holds the settings and acts as the factory for sessions. The setters only store their values;
// nothing in them notifies sessions that already exist.
class PortAllocator {
 public:
  virtual ~PortAllocator() = default;

  // An override has to call this one, as the flag is private and initialized() would otherwise
  // stay false.
  virtual void Initialize() { initialized_ = true; }
  bool initialized() const { return initialized_; }
  // Servers and pool; returns false for a bad configuration.
  virtual bool SetConfiguration(const std::set<SocketAddress>& stun_servers,
                                const std::vector<RelayServerConfig>& turn_servers,
                                int candidate_pool_size, PortPrunePolicy prune_policy,
                                TurnCustomizer* turn_customizer = nullptr,
                                const std::optional<int>& stun_candidate_keepalive_interval =
                                    std::nullopt);
  std::unique_ptr<PortAllocatorSession> CreateSession(std::string_view content_name,
                                                      int component, std::string_view ice_ufrag,
                                                      std::string_view ice_pwd);

  uint32_t flags() const { return flags_; }
  void set_flags(uint32_t flags) { flags_ = flags; }
  uint32_t candidate_filter() const { return candidate_filter_; }
  void SetCandidateFilter(uint32_t filter) { candidate_filter_ = filter; }
  int step_delay() const { return step_delay_; }
  void set_step_delay(int ms) { step_delay_ = ms; }
  uint16_t min_port() const { return min_port_; }
  uint16_t max_port() const { return max_port_; }
  bool SetPortRange(uint16_t min_port, uint16_t max_port);
  // Refers to the allocator's own container, whose contents the next successful SetConfiguration
  // replaces; copy it to keep the old list. The same holds for turn_servers().
  const std::set<SocketAddress>& stun_servers() const { return stun_servers_; }
  const std::vector<RelayServerConfig>& turn_servers() const { return turn_servers_; }
  int candidate_pool_size() const { return candidate_pool_size_; }
  TurnCustomizer* turn_customizer() const { return turn_customizer_; }

 protected:
  // The step a subclass supplies for CreateSession. Flags are not among the arguments, so the
  // override has to pass them to the session's constructor itself.
  virtual std::unique_ptr<PortAllocatorSession> CreateSessionInternal(
      std::string_view content_name, int component, std::string_view ice_ufrag,
      std::string_view ice_pwd) = 0;

 private:
  bool initialized_ = false;
  uint32_t flags_ = 0;
  uint32_t candidate_filter_ = CF_ALL;
  int step_delay_ = 0;
  uint16_t min_port_ = 0;
  uint16_t max_port_ = 0;
  std::set<SocketAddress> stun_servers_;
  std::vector<RelayServerConfig> turn_servers_;
  int candidate_pool_size_ = 0;
  // Not owned: the destructor does not free it, so the caller must keep it alive for as long as it
  // may be used.
  TurnCustomizer* turn_customizer_ = nullptr;
};

}  // namespace webrtc
