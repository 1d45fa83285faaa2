// The ICE transport (RFC 8445, full ICE): gathers local candidates through a port allocator,
// pairs them with the remote ones, runs and schedules the checks, nominates (or follows the
// peer's nomination, with renomination), keeps the selected pair alive and reports states.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/pending_task_safety_flag.h"
#include "kit/base/task_queue_base.h"
#include "kit/net/async_dns_resolver.h"
#include "kit/p2p/connection.h"
#include "kit/p2p/ice_transport_internal.h"
#include "kit/p2p/port_allocator.h"

namespace webrtc {

struct IceTransportInit {
  explicit IceTransportInit(const Environment& env_in) : env(env_in) {}
  void set_port_allocator(PortAllocator* allocator) { port_allocator = allocator; }
  void set_async_dns_resolver_factory(AsyncDnsResolverFactoryInterface* factory) {
    async_dns_resolver_factory = factory;
  }

  // Its field trials are read ("WebRTC-IceFieldTrials").
  Environment env;
  PortAllocator* port_allocator = nullptr;
  AsyncDnsResolverFactoryInterface* async_dns_resolver_factory = nullptr;
};

class P2PTransportChannel : public IceTransportInternal {
 public:
  // Must be called on the network thread, where the channel then lives.
  static std::unique_ptr<P2PTransportChannel> Create(std::string_view transport_name,
                                                     int component, IceTransportInit init);
  P2PTransportChannel(std::string_view transport_name, int component, IceTransportInit init);
  ~P2PTransportChannel() override;

  // PacketTransportInternal
  const std::string& transport_name() const override { return transport_name_; }
  bool writable() const override { return writable_; }
  bool receiving() const override { return receiving_; }
  int SendPacket(const char* data, size_t len, const PacketOptions& options, int flags) override;
  int SetOption(Socket::Option option, int value) override;
  bool GetOption(Socket::Option option, int* value) override;
  int GetError() override { return error_; }
  std::optional<NetworkRoute> network_route() const override { return network_route_; }

  // IceTransportInternal
  IceTransportState GetIceTransportState() const override { return state_; }
  int component() const override { return component_; }
  IceRole GetIceRole() const override { return role_; }
  void SetIceRole(IceRole role) override;
  void SetIceParameters(const IceParameters& parameters) override;
  void SetRemoteIceParameters(const IceParameters& parameters) override;
  void SetRemoteIceMode(IceMode mode) override { remote_ice_mode_ = mode; }
  void SetIceConfig(const IceConfig& config) override;
  void MaybeStartGathering() override;
  void AddRemoteCandidate(const Candidate& candidate) override;
  void RemoveRemoteCandidate(const Candidate& candidate) override;
  IceGatheringState gathering_state() const override { return gathering_state_; }
  std::optional<const CandidatePair> GetSelectedCandidatePair() const override;

  const IceConfig& config() const { return config_; }
  uint64_t IceTiebreaker() const { return tiebreaker_; }
  void SetIceTiebreaker(uint64_t tiebreaker);
  const Connection* selected_connection() const { return selected_connection_; }
  const std::vector<Connection*>& connections() const { return connections_; }
  const std::vector<Candidate>& remote_candidates() const { return remote_candidates_; }
  const std::vector<Port*>& ports() const { return ports_; }

 private:
  bool RenominationInUse() const;
  void OnPortReady(PortAllocatorSession* session, Port* port);
  void OnCandidatesReady(PortAllocatorSession* session, const std::vector<Candidate>& candidates);
  void OnCandidatesAllocationDone(PortAllocatorSession* session);
  void OnUnknownAddress(Port* port, const SocketAddress& address, ProtocolType proto,
                        const StunMessage& request, const std::string& remote_username);
  void OnPortDestroyed(Port* port);
  void FinishAddingRemoteCandidate(const Candidate& candidate);
  void CreateConnections(const Candidate& remote_candidate);
  Connection* CreateConnection(Port* port, const Candidate& remote_candidate,
                               CandidateOrigin origin);
  void AddConnection(Connection* connection);
  void OnConnectionStateChange(Connection* connection);
  void OnConnectionDestroyed(Connection* connection);
  void OnNominated(Connection* connection);
  void OnReadPacket(Connection* connection, const ReceivedIpPacket& packet);
  // Fills credentials a candidate lacks from the remote ICE parameters.
  void FillRemoteCredentials(Candidate* candidate) const;
  // Once a pair of the peer's current ICE session works, drops the pairs and candidates of its
  // earlier sessions (RFC 8445 9: the earlier check lists are discarded once the new ones
  // succeed); from then on their checks go unanswered.
  void MaybeDiscardEarlierSessions();
  bool OfDiscardedSession(const Candidate& remote) const;
  bool OfCurrentSession(const Candidate& remote) const;
  // The peer restarted ICE and kept an address: `remote`, of its current session, takes the
  // place of the candidates of its other sessions at that address, and their pairs become pairs
  // of the current session, checked afresh with its credentials (a transport address carries
  // one session at a time).
  void ClaimForCurrentSession(const Candidate& remote);
  // A check at `connection` naming another session of the peer than the pair's (see
  // Connection::OtherSessionCheck).
  Connection::OtherSessionCheck OnCheckOfOtherSession(Connection* connection,
                                                      const StunMessage& request,
                                                      const std::string& remote_ufrag);
  void ApplyTimeouts(Connection* connection) const;

  // Scheduling: one task runs the checks while there is something to check.
  void ScheduleCheck(int delay_ms);
  void OnCheckAndPing();
  Connection* FindNextPingable(int64_t now_ms) const;
  int PingInterval(const Connection* connection) const;
  void PingConnection(Connection* connection, int64_t now_ms);

  // Selection and states.
  void RequestSort();
  void SortConnectionsAndUpdateState();
  bool IsBetter(const Connection* a, const Connection* b) const;
  void SwitchSelectedConnection(Connection* connection, const char* reason);
  void UpdateState();
  IceTransportState ComputeState() const;

  std::string transport_name_;
  int component_;
  PortAllocator* allocator_;
  AsyncDnsResolverFactoryInterface* dns_factory_;
  bool skip_relay_to_non_relay_ = false;
  TaskQueueBase* thread_;

  IceConfig config_;
  IceParameters ice_parameters_;
  std::optional<IceParameters> remote_ice_parameters_;
  // The peer's ufrags of its earlier ICE sessions: those whose pairs still carry data until a
  // pair of the current session works, and those already discarded.
  std::set<std::string> earlier_remote_ufrags_;
  std::set<std::string> discarded_remote_ufrags_;
  IceMode remote_ice_mode_ = ICEMODE_FULL;
  IceRole role_ = ICEROLE_UNKNOWN;
  uint64_t tiebreaker_;

  std::vector<std::unique_ptr<PortAllocatorSession>> sessions_;
  std::vector<Port*> ports_;
  std::vector<Candidate> remote_candidates_;
  std::vector<std::unique_ptr<AsyncDnsResolverInterface>> resolvers_;
  std::vector<Connection*> connections_;
  Connection* selected_connection_ = nullptr;
  uint32_t nomination_ = 0;

  IceTransportState state_ = IceTransportState::kNew;
  IceGatheringState gathering_state_ = kIceGatheringNew;
  bool writable_ = false;
  bool receiving_ = false;
  bool had_connection_ = false;
  std::optional<NetworkRoute> network_route_;
  int error_ = 0;
  std::map<Socket::Option, int> options_;

  bool check_scheduled_ = false;
  int64_t check_due_ms_ = 0;
  uint64_t check_generation_ = 0;
  std::optional<int64_t> last_check_sent_ms_;
  bool sort_pending_ = false;
  ScopedTaskSafety safety_;
};

}  // namespace webrtc
