/*
 * Runs ICE for one component: it gathers local ports, pairs each with the peer's candidates,
 * checks the pairs at a fixed pace and sends data over the best one. Ports and remote candidates
 * arrive in either order, and each arrival creates the missing pairs. Connection events request a
 * sort, which selects a pair, retires earlier sessions of the peer and then publishes the
 * channel's state. Remote ufrags move from current to earlier to discarded, which decides how late
 * candidates and checks are treated. Everything runs on the task queue that created the channel;
 * ports and connections are held as plain pointers and removed when they signal destruction.
 */
#include "kit/p2p/p2p_transport_channel.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "kit/base/logging.h"
#include "kit/base/time_utils.h"

namespace webrtc {
namespace {

// Check pacing (RFC 8445 14.2 leaves it to the agent): a pair that is not writable is checked
// every tick; the selected pair, once stable, often enough that the peer's receiving time-out
// (2.5 s) never runs out between two checks; other writable pairs rarely.
constexpr int kCheckIntervalMs = 48;
// What a peer can signal for one channel: host candidates of each of its interfaces and address
// families, server-reflexive and relayed ones. Each one is paired with every local candidate.
constexpr size_t kMaxRemoteCandidates = 64;
// For a selected pair that is not stable yet.
constexpr int kStrongPingIntervalMs = 480;
// At 1000 ms two further checks fall inside a peer's 2.5 s receiving time-out, at 1000 and 2000,
// so one lost check does not end it.
constexpr int kStableWritablePingIntervalMs = 1000;
constexpr int kBackupPingIntervalMs = 5000;
// Responses a selected pair needs before it counts as stable.
constexpr int kStableResponses = 5;

constexpr char kIceFieldTrials[] = "WebRTC-IceFieldTrials";
constexpr char kSkipRelayToNonRelay[] = "skip_relay_to_non_relay_connections";

// The trial's value is a list of "key:value" settings separated by commas.
bool IceFieldTrialEnabled(const FieldTrialsView& trials, std::string_view key) {
  // With "x:true,skip_relay_to_non_relay_connections:true" the loop compares "x:true", then the
  // second setting, and returns true for that key. The match is exact: added spaces or another
  // spelling of "true" do not count.
  const std::string value = trials.Lookup(kIceFieldTrials);
  size_t pos = 0;
  while (pos < value.size()) {
    // For the last setting find returns npos, which min turns into the end of the string.
    const size_t end = std::min(value.find(',', pos), value.size());
    const std::string_view setting(value.data() + pos, end - pos);
    if (setting == std::string(key) + ":true") return true;
    pos = end + 1;
  }
  return false;
}

uint64_t RandomTiebreaker() {
  uint64_t value = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value));
  return value;
}

// A peer-reflexive candidate is learnt from a check and has no signalled foundation, so one is
// made up. The decimal form has at most ten digits, within what ParseCandidate accepts.
std::string RandomFoundation() {
  uint32_t value = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof(value));
  return std::to_string(value);
}

// Peers behind one relay share its address and differ only in their host names: two addresses
// name the same candidate only when their names agree too, where both have one.
bool SameRemoteAddress(const SocketAddress& a, const SocketAddress& b) {
  return a == b && (!a.HasHostname() || !b.HasHostname() || a.hostname() == b.hostname());
}

// The same transport address of the peer, whichever of its ICE sessions each names.
bool SameEndpoint(const Candidate& a, const Candidate& b) {
  // The ufrag is left out on purpose: callers compare it separately to tell a repeated candidate
  // from an address that another session has taken over.
  return SameRemoteAddress(a.address(), b.address()) && a.protocol() == b.protocol();
}

}  // namespace

std::unique_ptr<P2PTransportChannel> P2PTransportChannel::Create(std::string_view transport_name,
                                                                 int component,
                                                                 IceTransportInit init) {
  return std::make_unique<P2PTransportChannel>(transport_name, component, std::move(init));
}

// Must run on the task queue the channel will live on, because thread_ is taken from the current
// one and later tasks are posted there. The field trial is read once, so a later change to it has
// no effect on this channel.
P2PTransportChannel::P2PTransportChannel(std::string_view transport_name, int component,
                                         IceTransportInit init)
    : transport_name_(transport_name),
      component_(component),
      allocator_(init.port_allocator),
      dns_factory_(init.async_dns_resolver_factory),
      skip_relay_to_non_relay_(IceFieldTrialEnabled(init.env.field_trials(), kSkipRelayToNonRelay)),
      thread_(TaskQueueBase::Current()),
      tiebreaker_(RandomTiebreaker()) {}

// Every receiver captures `this`, so connections and ports are unsubscribed first. Only then are
// the sessions released, and a port or connection that goes down with its session no longer
// reports to a channel being destroyed.
P2PTransportChannel::~P2PTransportChannel() {
  for (Connection* c : connections_) {
    c->set_other_session_check_handler(nullptr);
    c->SignalStateChange.RemoveReceivers(this);
    c->SignalReadPacket.RemoveReceivers(this);
    c->SignalReadyToSend.RemoveReceivers(this);
    c->SignalNominated.RemoveReceivers(this);
    c->SignalDestroyed.RemoveReceivers(this);
  }
  for (Port* p : ports_) {
    p->SignalUnknownAddress.RemoveReceivers(this);
    p->SignalRoleConflict.RemoveReceivers(this);
    p->SignalDestroyed.RemoveReceivers(this);
    p->SignalSentPacket.RemoveReceivers(this);
  }
  connections_.clear();
  ports_.clear();
  selected_connection_ = nullptr;
  sessions_.clear();
}

// Ports that appear later get the value in OnPortReady.
void P2PTransportChannel::SetIceTiebreaker(uint64_t tiebreaker) {
  tiebreaker_ = tiebreaker;
  for (Port* p : ports_) p->SetIceTiebreaker(tiebreaker);
}

// The ranking in IsBetter depends on the role, so a change can alter which pair is best and needs
// a new sort.
void P2PTransportChannel::SetIceRole(IceRole role) {
  if (role == role_) return;
  role_ = role;
  for (Port* p : ports_) p->SetIceRole(role);
  RequestSort();
}

// Only stores the values. Gathering under them begins with the next MaybeStartGathering call.
void P2PTransportChannel::SetIceParameters(const IceParameters& parameters) {
  ice_parameters_ = parameters;
}

// Both sides have to offer renomination; before the peer's parameters arrive the answer is false.
bool P2PTransportChannel::RenominationInUse() const {
  return ice_parameters_.renomination && remote_ice_parameters_ &&
         remote_ice_parameters_->renomination;
}

// A candidate without a ufrag is taken to be of the peer's current session. One that names another
// ufrag gets no password, which keeps FindNextPingable from checking it until its own credentials
// arrive.
void P2PTransportChannel::FillRemoteCredentials(Candidate* candidate) const {
  if (!remote_ice_parameters_) return;
  if (candidate->username().empty()) candidate->set_username(remote_ice_parameters_->ufrag);
  if (candidate->username() == remote_ice_parameters_->ufrag && candidate->password().empty()) {
    candidate->set_password(remote_ice_parameters_->pwd);
  }
}

// Retires the old ufrag, stores the new credentials, fills them in where they were missing and
// then settles addresses that two sessions share. The old session's pairs are not removed here;
// MaybeDiscardEarlierSessions does that once a new pair is writable.
void P2PTransportChannel::SetRemoteIceParameters(const IceParameters& parameters) {
  // New credentials are a new session of the peer (an ICE restart); the earlier one carries data
  // until a pair of the new one works.
  if (remote_ice_parameters_ && !remote_ice_parameters_->ufrag.empty() &&
      remote_ice_parameters_->ufrag != parameters.ufrag) {
    earlier_remote_ufrags_.insert(remote_ice_parameters_->ufrag);
  }
  // The current ufrag must be in neither set, or its own checks would be refused or dropped. If
  // the peer goes from A to B and back to A, the line above adds B and this one removes A.
  earlier_remote_ufrags_.erase(parameters.ufrag);
  discarded_remote_ufrags_.erase(parameters.ufrag);
  remote_ice_parameters_ = parameters;
  for (Candidate& c : remote_candidates_) {
    if (c.username().empty() || c.username() == parameters.ufrag) {
      c.set_username(parameters.ufrag);
      c.set_password(parameters.pwd);
    }
  }
  // Connections hold their own copy of the remote candidate, so updating remote_candidates_ alone
  // would leave them without a password and never checked.
  for (Connection* c : connections_) {
    const std::string& ufrag = c->remote_candidate().username();
    if (ufrag.empty() || ufrag == parameters.ufrag) {
      c->set_remote_credentials(parameters.ufrag, parameters.pwd);
    }
  }
  // Candidates of this session signalled before its credentials, at an address that another of
  // the peer's sessions had: the address is this session's now.
  const std::vector<Candidate> remotes = remote_candidates_;
  // Walks a copy, because ClaimForCurrentSession erases from remote_candidates_.
  for (const Candidate& remote : remotes) {
    if (remote.username() != parameters.ufrag) continue;
    const bool taken =
        std::any_of(remote_candidates_.begin(), remote_candidates_.end(), [&](const Candidate& c) {
          return SameEndpoint(c, remote) && c.username() != remote.username();
        });
    if (!taken) continue;
    ClaimForCurrentSession(remote);
    // Claiming only restarts pairs that already exist; this adds the ones still missing.
    // CreateConnection skips ports that have a pair for the address.
    CreateConnections(remote);
  }
  // Pairs that just received a password can be checked now, so there is no need to wait for the
  // next tick.
  ScheduleCheck(0);
}

void P2PTransportChannel::SetIceConfig(const IceConfig& config) {
  config_ = config;
  for (Connection* c : connections_) ApplyTimeouts(c);
  RequestSort();
}

// Starts from the ConnectionTimeouts defaults and overrides only what the configuration sets. It
// runs for each new connection and again for all of them when the configuration changes.
void P2PTransportChannel::ApplyTimeouts(Connection* c) const {
  ConnectionTimeouts timeouts;
  if (config_.receiving_timeout) timeouts.receiving_timeout = *config_.receiving_timeout;
  if (config_.ice_unwritable_timeout) timeouts.unwritable_timeout = *config_.ice_unwritable_timeout;
  if (config_.ice_unwritable_min_checks) {
    timeouts.unwritable_min_checks = *config_.ice_unwritable_min_checks;
  }
  if (config_.ice_inactive_timeout) timeouts.write_timeout = *config_.ice_inactive_timeout;
  c->set_timeouts(timeouts);
  // Both ends have to be relays. This is set in either direction, so turning the option off also
  // reaches existing connections.
  c->set_presume_writable(config_.presume_writable_when_fully_relayed &&
                          c->local_candidate().is_relay() && c->remote_candidate().is_relay());
}

// Can be called repeatedly: without credentials or an allocator it does nothing, and with
// unchanged credentials it keeps the running session. A new ufrag or password opens a further
// session, and the older ones stay in sessions_.
void P2PTransportChannel::MaybeStartGathering() {
  if (ice_parameters_.ufrag.empty() || ice_parameters_.pwd.empty() || !allocator_) return;
  if (!sessions_.empty() && sessions_.back()->ice_ufrag() == ice_parameters_.ufrag &&
      sessions_.back()->ice_pwd() == ice_parameters_.pwd) {
    return;
  }
  std::unique_ptr<PortAllocatorSession> session = allocator_->CreateSession(
      transport_name_, component_, ice_parameters_.ufrag, ice_parameters_.pwd);
  session->SignalPortReady.AddReceiver(
      this, [this](PortAllocatorSession* s, Port* p) { OnPortReady(s, p); });
  session->SignalCandidatesReady.AddReceiver(
      this, [this](PortAllocatorSession* s, const std::vector<Candidate>& c) {
        OnCandidatesReady(s, c);
      });
  session->SignalCandidatesAllocationDone.AddReceiver(
      this, [this](PortAllocatorSession* s) { OnCandidatesAllocationDone(s); });
  session->SignalCandidateError.AddReceiver(
      this, [this](PortAllocatorSession*, const IceCandidateErrorEvent& e) {
        SignalCandidateError.Send(this, e);
      });
  gathering_state_ = kIceGatheringGathering;
  SignalGatheringState.Send(this);
  // The session is stored before it starts, because OnCandidatesAllocationDone compares against
  // sessions_.back() and would ignore a session that finished during StartGettingPorts.
  sessions_.push_back(std::move(session));
  sessions_.back()->StartGettingPorts();
}

// Brings a new port up to the channel's role, tiebreaker and socket options, subscribes to it and
// pairs it with each remote candidate known so far. Candidates that come later are paired through
// CreateConnections.
void P2PTransportChannel::OnPortReady(PortAllocatorSession*, Port* port) {
  ports_.push_back(port);
  port->SetIceRole(role_);
  port->SetIceTiebreaker(tiebreaker_);
  for (const auto& [option, value] : options_) port->SetOption(option, value);
  port->SignalUnknownAddress.AddReceiver(
      this, [this](Port* p, const SocketAddress& a, ProtocolType proto, const StunMessage& m,
                   const std::string& u, bool) { OnUnknownAddress(p, a, proto, m, u); });
  port->SignalRoleConflict.AddReceiver(this, [this](Port*) { SignalRoleConflict.Send(this); });
  port->SignalDestroyed.AddReceiver(this, [this](Port* p) { OnPortDestroyed(p); });
  port->SignalSentPacket.AddReceiver(
      this, [this](const SentPacketInfo& sent) { SignalSentPacket.Send(this, sent); });
  // A copy, so that a change to the member while pairs are being made cannot disturb the loop.
  const std::vector<Candidate> remotes = remote_candidates_;
  for (const Candidate& remote : remotes) {
    CreateConnection(port, remote, CandidateOrigin::ORIGIN_THIS_PORT);
  }
  RequestSort();
}

void P2PTransportChannel::OnCandidatesReady(PortAllocatorSession*,
                                            const std::vector<Candidate>& candidates) {
  for (const Candidate& c : candidates) SignalCandidateGathered.Send(this, c);
}

// Only the newest session decides the gathering state; one left from before a restart may finish
// late and is ignored. The sort matters because ComputeState can report failure only once
// gathering is complete.
void P2PTransportChannel::OnCandidatesAllocationDone(PortAllocatorSession* session) {
  if (sessions_.empty() || sessions_.back().get() != session) return;
  gathering_state_ = kIceGatheringComplete;
  SignalGatheringState.Send(this);
  RequestSort();
}

// Forgets the port only; its connections leave the list through OnConnectionDestroyed.
void P2PTransportChannel::OnPortDestroyed(Port* port) { std::erase(ports_, port); }

// Handles a check from an address the port has no connection for, often because the check overtook
// the signalled candidate. A matching known candidate is used if there is one, otherwise a
// peer-reflexive one is made, and the request is then passed to the new connection.
void P2PTransportChannel::OnUnknownAddress(Port* port, const SocketAddress& address,
                                           ProtocolType proto, const StunMessage& request,
                                           const std::string& remote_username) {
  if (discarded_remote_ufrags_.contains(remote_username)) {
    RTC_LOG(LS_VERBOSE) << "Dropped a check from " << address.ToString()
                        << " of an earlier ICE session of the peer";
    return;
  }
  const Candidate* known = nullptr;
  for (const Candidate& c : remote_candidates_) {
    // The ufrag has to match too: the same address under another ufrag belongs to another session
    // of the peer.
    if (SameRemoteAddress(c.address(), address) && c.protocol() == ProtoToString(proto) &&
        c.username() == remote_username) {
      known = &c;
    }
  }
  Candidate remote;
  if (known) {
    remote = *known;
  } else {
    // RFC 8445 7.3.1.3: a peer-reflexive candidate with the priority the check carried.
    remote = Candidate(component_, ProtoToString(proto), address,
                       request.GetUInt32(STUN_ATTR_PRIORITY).value_or(0), remote_username, "",
                       IceCandidateType::kPrflx, 0, RandomFoundation());
    // Sets the password only when the check came from the current session. Otherwise it stays
    // empty and this side sends no checks on the pair until SetRemoteIceParameters fills it in.
    FillRemoteCredentials(&remote);
    RTC_LOG(LS_INFO) << "Peer-reflexive remote candidate " << remote.address().ToString();
  }
  Connection* connection = port->CreateConnection(remote, CandidateOrigin::ORIGIN_MESSAGE);
  if (!connection) {
    port->SendBindingErrorResponse(request, address, STUN_ERROR_SERVER_ERROR,
                                   "Server Error");
    return;
  }
  // Recorded only after the connection exists, so a failed creation leaves no candidate behind.
  if (!known) remote_candidates_.push_back(remote);
  // Subscribes before the request is handled, so that a nomination or state change caused by this
  // very check is not missed.
  AddConnection(connection);
  connection->HandleStunBindingRequest(request);
  RequestSort();
}

// Takes a signalled candidate, either at once or after its host name has been resolved. Both ways
// end in FinishAddingRemoteCandidate, so duplicates and old sessions are judged by the state at
// that later moment.
void P2PTransportChannel::AddRemoteCandidate(const Candidate& candidate) {
  // Lookups under way count as well: 60 known candidates and 4 being resolved make 64, and the
  // next one is ignored. Otherwise many host names could pass the limit together.
  if (remote_candidates_.size() + resolvers_.size() >= kMaxRemoteCandidates) {
    RTC_LOG(LS_WARNING) << "Ignored a remote candidate: a channel takes at most "
                        << kMaxRemoteCandidates;
    return;
  }
  Candidate remote = candidate;
  FillRemoteCredentials(&remote);
  if (!remote.address().IsUnresolvedIP()) {
    FinishAddingRemoteCandidate(remote);
    return;
  }
  if (!dns_factory_) {
    RTC_LOG(LS_WARNING) << "No resolver for remote candidate " << remote.address().hostname();
    return;
  }
  std::unique_ptr<AsyncDnsResolverInterface> resolver = dns_factory_->Create();
  AsyncDnsResolverInterface* raw = resolver.get();
  // Stored before Start, so the resolver is owned by the channel for as long as its callback can
  // run.
  resolvers_.push_back(std::move(resolver));
  // The callback keeps its own copy of the candidate, since the caller's reference is gone by
  // then. An IPv4 result is preferred; IPv6 is asked for only when there is none.
  raw->Start(remote.address(), [this, raw, remote]() mutable {
    SocketAddress resolved;
    const bool ok = raw->result().GetError() == 0 &&
                    (raw->result().GetResolvedAddress(AF_INET, &resolved) ||
                     raw->result().GetResolvedAddress(AF_INET6, &resolved));
    // The resolver may not be destroyed inside its own callback.
    thread_->PostTask(SafeTask(safety_.flag(), [this, raw] {
      // Matches by pointer value, which also frees the place this lookup held in the candidate
      // limit.
      std::erase_if(resolvers_, [raw](const auto& r) { return r.get() == raw; });
    }));
    if (!ok) {
      RTC_LOG(LS_WARNING) << "Could not resolve remote candidate " << remote.address().hostname();
      return;
    }
    remote.address().SetResolvedIP(resolved.ipaddr());
    FinishAddingRemoteCandidate(remote);
  });
}

// Sorts a usable candidate into one of several cases: of a discarded session, a repeat, a
// replacement for a peer-reflexive one, an address held by another session, or new. Only a new
// one, or one of the current session that takes over an address, leads to connections.
void P2PTransportChannel::FinishAddingRemoteCandidate(const Candidate& candidate) {
  if (OfDiscardedSession(candidate)) {
    RTC_LOG(LS_INFO) << "Ignored remote candidate " << candidate.address().ToString()
                     << " of an earlier ICE session of the peer";
    return;
  }
  bool taken = false;
  for (Candidate& existing : remote_candidates_) {
    if (!SameEndpoint(existing, candidate)) continue;
    // Same endpoint and same ufrag is the same candidate, so this ends in a return whether or not
    // anything was replaced.
    if (existing.username() == candidate.username()) {
      // A signalled candidate replaces the peer-reflexive one learnt from a check.
      if (existing.is_prflx()) {
        existing = candidate;
        // The connections hold their own copies of the remote candidate and have to be updated
        // along with the list.
        for (Connection* c : connections_) {
          if (SameEndpoint(c->remote_candidate(), candidate)) {
            c->ReplacePeerReflexiveCandidate(candidate);
          }
        }
      }
      return;
    }
    taken = true;
  }
  if (taken) {
    // Another session of the peer has this address: the peer restarted ICE and kept it. A
    // candidate of the current session takes it over; one of a session whose credentials have
    // not come yet waits for them (SetRemoteIceParameters); one of an earlier session is dropped.
    if (earlier_remote_ufrags_.contains(candidate.username())) return;
    remote_candidates_.push_back(candidate);
    // The candidate is already in the list at this point, which is how SetRemoteIceParameters
    // finds it when its credentials arrive.
    if (!OfCurrentSession(candidate)) return;
    ClaimForCurrentSession(candidate);
  } else {
    remote_candidates_.push_back(candidate);
  }
  CreateConnections(candidate);
  RequestSort();
}

// False before the peer's parameters are known and for a candidate without a ufrag.
bool P2PTransportChannel::OfCurrentSession(const Candidate& remote) const {
  return remote_ice_parameters_ && !remote.username().empty() &&
         remote.username() == remote_ice_parameters_->ufrag;
}

// Gives an endpoint to the session named in `remote`: entries of other sessions are erased and
// their connections restarted in place. `remote` must be a copy and not a reference into
// remote_candidates_, because the erase moves or destroys the elements there.
void P2PTransportChannel::ClaimForCurrentSession(const Candidate& remote) {
  RTC_LOG(LS_INFO) << transport_name_ << ": the peer's current ICE session took over "
                   << remote.address().ToString() << " from an earlier one";
  std::erase_if(remote_candidates_, [&](const Candidate& c) {
    return SameEndpoint(c, remote) && c.username() != remote.username();
  });
  // A copy of the list, since the calls below send notices that could lead to changes in
  // connections_.
  const std::vector<Connection*> connections = connections_;
  for (Connection* c : connections) {
    if (!SameEndpoint(c->remote_candidate(), remote) ||
        c->remote_candidate().username() == remote.username()) {
      continue;
    }
    // Checked afresh with the new session's credentials, and until then it carries nothing.
    if (c == selected_connection_) SwitchSelectedConnection(nullptr, "the peer restarted ICE");
    // The selection is given up before the restart, so nobody is told of a selected pair whose
    // credentials have just been replaced.
    c->StartOverWithRemoteSession(remote);
  }
  ScheduleCheck(0);
  RequestSort();
}

// Decides what a connection does with a check whose ufrag is not that of its remote candidate.
// Discarded sessions are dropped, earlier ones refused, unknown ones answered without changing the
// pair, and the current session takes the pair over.
Connection::OtherSessionCheck P2PTransportChannel::OnCheckOfOtherSession(
    Connection* connection, const StunMessage& request, const std::string& remote_ufrag) {
  using Verdict = Connection::OtherSessionCheck;
  if (discarded_remote_ufrags_.contains(remote_ufrag)) return Verdict::kDrop;
  // Refused, as before the restart: the pair is of a later session than the check's.
  if (earlier_remote_ufrags_.contains(remote_ufrag)) return Verdict::kRefuse;
  const Candidate& at = connection->remote_candidate();
  if (!remote_ice_parameters_ || remote_ice_parameters_->ufrag != remote_ufrag) {
    // A session of the peer not signalled yet (RFC 8445 7.3: a check is answered before the
    // peer's credentials arrive). The pair is taken over once they have, by the signalled
    // candidate or by the session's next check.
    return Verdict::kAnswer;
  }
  // The current session checks from an address an earlier one had: the pair is its now.
  Candidate remote;
  // Prefers the signalled candidate, which carries the real type and foundation; a peer-reflexive
  // one is made only when none was signalled.
  const auto signalled = std::find_if(
      remote_candidates_.begin(), remote_candidates_.end(),
      [&](const Candidate& c) { return SameEndpoint(c, at) && c.username() == remote_ufrag; });
  if (signalled != remote_candidates_.end()) {
    // Copied, because the claim below erases from the vector this iterator points into.
    remote = *signalled;
  } else {
    remote = Candidate(component_, at.protocol(), at.address(),
                       request.GetUInt32(STUN_ATTR_PRIORITY).value_or(0), remote_ufrag, "",
                       IceCandidateType::kPrflx, 0, RandomFoundation());
    FillRemoteCredentials(&remote);
    // Added before the claim, which keeps entries with this ufrag and removes the others at the
    // same endpoint.
    remote_candidates_.push_back(remote);
  }
  ClaimForCurrentSession(remote);
  return Verdict::kTakeOver;
}

// Removes the candidate from the list first, so ports that become ready later are not paired with
// it, and then destroys the connections already made to it.
void P2PTransportChannel::RemoveRemoteCandidate(const Candidate& candidate) {
  std::erase_if(remote_candidates_,
                [&](const Candidate& c) { return c.MatchesForRemoval(candidate); });
  // Destroying a connection leads to OnConnectionDestroyed, which erases from connections_, so the
  // loop runs over a copy.
  const std::vector<Connection*> connections = connections_;
  for (Connection* c : connections) {
    if (c->remote_candidate().MatchesForRemoval(candidate)) c->port()->DestroyConnection(c);
  }
}

void P2PTransportChannel::CreateConnections(const Candidate& remote_candidate) {
  const std::vector<Port*> ports = ports_;
  for (Port* port : ports) {
    CreateConnection(port, remote_candidate, CandidateOrigin::ORIGIN_OTHER_PORT);
  }
}

// A null result is normal and callers ignore it: the pair may be excluded by the field trial, lack
// an IP, exist already on this port or use a protocol the port does not support.
Connection* P2PTransportChannel::CreateConnection(Port* port, const Candidate& remote_candidate,
                                                  CandidateOrigin origin) {
  if (skip_relay_to_non_relay_ && port->Type() == IceCandidateType::kRelay &&
      !remote_candidate.is_relay()) {
    return nullptr;
  }
  if (remote_candidate.address().IsUnresolvedIP()) return nullptr;
  // Looks at the address alone, so a port has one connection per remote address, even across ICE
  // sessions of the peer. This is why a restart at the same address reuses the connection instead
  // of adding one.
  if (port->GetConnection(remote_candidate.address())) return nullptr;
  if (!port->SupportsProtocol(remote_candidate.protocol())) return nullptr;
  Connection* connection = port->CreateConnection(remote_candidate, origin);
  if (connection) AddConnection(connection);
  return connection;
}

// The common entry for connections made from candidates and from incoming checks. Time-outs are
// applied and all receivers attached before the first check is scheduled.
void P2PTransportChannel::AddConnection(Connection* connection) {
  connections_.push_back(connection);
  ApplyTimeouts(connection);
  connection->SignalStateChange.AddReceiver(this,
                                            [this](Connection* c) { OnConnectionStateChange(c); });
  connection->SignalReadPacket.AddReceiver(
      this, [this](Connection* c, const ReceivedIpPacket& p) { OnReadPacket(c, p); });
  connection->SignalReadyToSend.AddReceiver(this, [this](Connection* c) {
    // Another pair becoming ready says nothing about whether the caller can send, as data goes out
    // on the selected one only.
    if (c == selected_connection_) SignalReadyToSend.Send(this);
  });
  connection->SignalNominated.AddReceiver(this, [this](Connection* c) { OnNominated(c); });
  connection->SignalDestroyed.AddReceiver(this,
                                          [this](Connection* c) { OnConnectionDestroyed(c); });
  connection->set_other_session_check_handler(
      [this](Connection* c, const StunMessage& request, const std::string& remote_ufrag) {
        return OnCheckOfOtherSession(c, request, remote_ufrag);
      });
  RTC_LOG(LS_VERBOSE) << "New connection " << connection->ToString();
  // Starts the check timer again if it had stopped because there were no connections.
  ScheduleCheck(0);
}

// Sorting is posted rather than run here, so the selection does not change inside the connection's
// own notification.
void P2PTransportChannel::OnConnectionStateChange(Connection*) { RequestSort(); }

void P2PTransportChannel::OnNominated(Connection* connection) {
  RTC_LOG(LS_VERBOSE) << "Nominated by the peer: " << connection->ToString();
  RequestSort();
}

// The pointer leaves the list before the selection is cleared, so receivers of the route change
// cannot reach the dying connection through this channel.
void P2PTransportChannel::OnConnectionDestroyed(Connection* connection) {
  std::erase(connections_, connection);
  if (selected_connection_ == connection) SwitchSelectedConnection(nullptr, "destroyed");
  RequestSort();
}

// Data is accepted from any pair, not just the selected one, because the peer may have switched to
// another pair earlier than this side.
void P2PTransportChannel::OnReadPacket(Connection*, const ReceivedIpPacket& packet) {
  NotifyPacketReceived(packet);
}

void P2PTransportChannel::ScheduleCheck(int delay_ms) {
  // Checks stay one interval apart (RFC 8445 Ta), counted from the last check sent rather than
  // from the last tick: a pair that becomes pingable between ticks (new credentials, a new
  // candidate) is checked as soon as the pacing allows, instead of waiting out a tick that
  // sent nothing.
  const int64_t now = TimeMillis();
  // With the last check at 1000, the time at 1010 and no delay, the due time is max(1010, 1000 +
  // 48) = 1048, so the task is posted with a delay of 38 ms.
  int64_t due = now + delay_ms;
  if (last_check_sent_ms_) due = std::max(due, *last_check_sent_ms_ + kCheckIntervalMs);
  // A check already planned for the same time or earlier serves this request too; only an earlier
  // due time replaces it.
  if (check_scheduled_ && due >= check_due_ms_) return;
  check_scheduled_ = true;
  check_due_ms_ = due;
  // A posted task is not cancelled. Raising the number makes the older one find a mismatch and do
  // nothing, so only one chain of ticks stays alive.
  const uint64_t generation = ++check_generation_;
  thread_->PostDelayedTask(SafeTask(safety_.flag(),
                                    [this, generation] {
                                      // A check brought forward supersedes the one it replaced.
                                      if (generation == check_generation_) OnCheckAndPing();
                                    }),
                           TimeDelta::Millis(due - now));
}

// One tick: refresh each connection's state, sort, send at most one check chosen by
// FindNextPingable and plan the next tick. While the role is unknown no check is sent, but the
// ticks go on.
void P2PTransportChannel::OnCheckAndPing() {
  // Cleared first, or ScheduleCheck at the end would see an already due check as still planned,
  // return early and stop the ticks for good.
  check_scheduled_ = false;
  const int64_t now = TimeMillis();
  const std::vector<Connection*> connections = connections_;
  for (Connection* c : connections) c->UpdateState(now);
  // Called directly instead of through RequestSort, so the check below is chosen with the
  // selection already up to date.
  SortConnectionsAndUpdateState();
  if (role_ != ICEROLE_UNKNOWN) {
    if (Connection* next = FindNextPingable(now)) PingConnection(next, now);
  }
  // Without connections the timer stops; AddConnection starts it again.
  if (!connections_.empty()) ScheduleCheck(kCheckIntervalMs);
}

// The least time between two checks of the same pair, in milliseconds. By default that is 48 when
// not writable, 480 for a selected pair that is not stable, 1000 once it is, and 5000 for other
// writable pairs.
int P2PTransportChannel::PingInterval(const Connection* c) const {
  if (!c->writable()) return kCheckIntervalMs;
  if (c == selected_connection_) {
    const bool stable = c->receiving() && c->num_ping_responses() >= kStableResponses;
    return stable ? config_.stable_writable_connection_ping_interval.value_or(
                        kStableWritablePingIntervalMs)
                  : kStrongPingIntervalMs;
  }
  return config_.backup_connection_ping_interval.value_or(kBackupPingIntervalMs);
}

// Picks the pair whose last check is oldest among those whose interval has run out, and null if
// none is due. A pair never checked has time 0 and goes first. Of two with equal times the higher
// priority wins, so a fresh set of pairs is checked in priority order.
Connection* P2PTransportChannel::FindNextPingable(int64_t now_ms) const {
  Connection* best = nullptr;
  for (Connection* c : connections_) {
    if (!c->active() || c->remote_candidate().password().empty()) continue;
    // Time 0 means no check was sent yet, so the interval does not apply.
    if (c->last_ping_sent() != 0 && now_ms - c->last_ping_sent() < PingInterval(c)) continue;
    if (!best || c->last_ping_sent() < best->last_ping_sent() ||
        (c->last_ping_sent() == best->last_ping_sent() && c->priority() > best->priority())) {
      best = c;
    }
  }
  return best;
}

void P2PTransportChannel::PingConnection(Connection* connection, int64_t now_ms) {
  // Set again before each check, so a pair that has lost the selection stops carrying the
  // attribute. On the controlled side it is left alone.
  if (role_ == ICEROLE_CONTROLLING) {
    // Semi-aggressive nomination: only the selected pair carries USE-CANDIDATE.
    connection->set_use_candidate_attr(connection == selected_connection_);
  }
  connection->Ping(now_ms);
  // ScheduleCheck counts its pacing from this moment.
  last_check_sent_ms_ = now_ms;
}

// Many events in a row lead to one sort: the flag stays set until SortConnectionsAndUpdateState
// clears it.
void P2PTransportChannel::RequestSort() {
  if (sort_pending_) return;
  sort_pending_ = true;
  thread_->PostTask(SafeTask(safety_.flag(), [this] { SortConnectionsAndUpdateState(); }));
}

bool P2PTransportChannel::IsBetter(const Connection* a, const Connection* b) const {
  const bool controlled = role_ == ICEROLE_CONTROLLED;
  // After the peer restarted ICE (new credentials), the pairs of its earlier session carry data
  // only until one of the current session works (RFC 8445 9): its nomination says nothing about
  // the pairs of the session the peer has now.
  auto current = [this](const Connection* c) {
    // Before the peer's credentials are known there is only one session, so every pair counts as
    // current.
    return !remote_ice_parameters_ ||
           c->remote_candidate().username() == remote_ice_parameters_->ufrag;
  };
  auto key = [controlled, &current](const Connection* c) {
    const int cost = c->local_candidate().network_cost() + c->remote_candidate().network_cost();
    // Tuples compare from left to right, so a later entry matters only when all earlier ones are
    // equal. Write state and cost are negated because lower is better: costs of 10 and 50 give
    // -60, which loses to -20 from 10 and 10. The nomination entries are constant unless this side
    // is controlled, and priority breaks the last tie.
    return std::make_tuple(c->ReadyToSend(), current(c), -static_cast<int>(c->write_state()),
                           c->receiving(), controlled ? c->remote_nomination() : 0u,
                           controlled && c->nominated(), -cost, c->priority());
  };
  return key(a) > key(b);
}

// Finds the best active pair, switches to it if it can send, and otherwise gives up a selected
// pair that is no longer active. A better-ranked pair that is not ready never displaces the
// selected one.
void P2PTransportChannel::SortConnectionsAndUpdateState() {
  sort_pending_ = false;
  Connection* best = nullptr;
  for (Connection* c : connections_) {
    if (c->active() && (!best || IsBetter(c, best))) best = c;
  }
  if (best && best->ReadyToSend() && best != selected_connection_) {
    SwitchSelectedConnection(best, "better connection");
  } else if (selected_connection_ && !selected_connection_->active()) {
    SwitchSelectedConnection(best && best->ReadyToSend() ? best : nullptr, "selected timed out");
  }
  // Has to follow the selection, so that a writable pair of the new session has been chosen before
  // those of earlier sessions are destroyed. UpdateState comes last and publishes the outcome of
  // both steps.
  MaybeDiscardEarlierSessions();
  UpdateState();
}

bool P2PTransportChannel::OfDiscardedSession(const Candidate& remote) const {
  return discarded_remote_ufrags_.contains(remote.username());
}

// Finishes an ICE restart. Until some pair with the current ufrag is writable nothing is dropped,
// so data can continue on the earlier session. Afterwards the earlier ufrags are remembered as
// discarded, and their late candidates and checks are ignored.
void P2PTransportChannel::MaybeDiscardEarlierSessions() {
  if (earlier_remote_ufrags_.empty() || !remote_ice_parameters_) return;
  const std::string& current = remote_ice_parameters_->ufrag;
  const bool current_works =
      std::any_of(connections_.begin(), connections_.end(), [&](const Connection* c) {
        return c->writable() && c->remote_candidate().username() == current;
      });
  if (!current_works) return;
  RTC_LOG(LS_INFO) << transport_name_
                   << ": the peer's new ICE session works; pairs of its earlier sessions dropped";
  // Comes before the erasing below, because OfDiscardedSession reads this set.
  discarded_remote_ufrags_.merge(earlier_remote_ufrags_);
  // merge leaves behind entries the target already had, so the source still has to be emptied.
  earlier_remote_ufrags_.clear();
  std::erase_if(remote_candidates_, [this](const Candidate& c) { return OfDiscardedSession(c); });
  // A pair of the current session is writable and ranks above every earlier one: the selected
  // pair is not among these.
  const std::vector<Connection*> connections = connections_;
  for (Connection* c : connections) {
    if (OfDiscardedSession(c->remote_candidate())) c->port()->DestroyConnection(c);
  }
}

// Changes the selection and tells others about it; null means that no pair is selected. The member
// is set first, so receivers that ask for the selected pair get the new one. A route change is
// sent in both cases, a candidate pair change only for a real connection.
void P2PTransportChannel::SwitchSelectedConnection(Connection* connection, const char* reason) {
  selected_connection_ = connection;
  std::optional<NetworkRoute> route;
  if (connection) {
    RTC_LOG(LS_INFO) << transport_name_ << ": selected " << connection->ToString() << " ("
                     << reason << ")";
    // The number grows with each switch, so a controlled peer that ranks pairs by nomination, as
    // IsBetter does, prefers the latest choice over earlier ones.
    if (role_ == ICEROLE_CONTROLLING && RenominationInUse()) {
      connection->set_nomination(++nomination_);
    }
    CandidatePairChangeEvent event;
    event.selected_candidate_pair =
        CandidatePair(connection->local_candidate(), connection->remote_candidate());
    event.last_data_received_ms = connection->last_data_received();
    event.reason = reason;
    NotifyCandidatePairChange(event);
    route.emplace();
    route->connected = connection->ReadyToSend();
    route->local = RouteEndpoint::FromCandidate(connection->local_candidate());
    route->remote = RouteEndpoint::FromCandidate(connection->remote_candidate());
  } else {
    RTC_LOG(LS_INFO) << transport_name_ << ": no selected connection (" << reason << ")";
  }
  // Stored before the signal, so a receiver that reads the stored route sees the same value it was
  // sent.
  network_route_ = route;
  SignalNetworkRouteChanged.Send(route);
  // Checks the new pair at once instead of at the next tick. PingConnection sees it as the
  // selected one and adds the nomination, so the peer learns of the choice without delay.
  if (connection && role_ == ICEROLE_CONTROLLING) PingConnection(connection, TimeMillis());
}

// The tests are in order of precedence, and writable_ and had_connection_ must be up to date
// before the call.
IceTransportState P2PTransportChannel::ComputeState() const {
  if (writable_) return IceTransportState::kConnected;
  const bool any_active = std::any_of(connections_.begin(), connections_.end(),
                                      [](const Connection* c) { return c->active(); });
  // Tested before the disconnected case: a channel that once worked reports failure when all its
  // pairs are inactive and gathering is complete. With no connections at all it is not failed, as
  // the peer's candidates may still come.
  if (!connections_.empty() && !any_active && gathering_state_ == kIceGatheringComplete) {
    return IceTransportState::kFailed;
  }
  if (had_connection_) return IceTransportState::kDisconnected;
  if (!connections_.empty()) return IceTransportState::kChecking;
  return IceTransportState::kNew;
}

// Compares new values with the stored ones and signals only the changes. Each member is set before
// its signal is sent, so a receiver that asks the channel gets the new value.
void P2PTransportChannel::UpdateState() {
  const bool writable = selected_connection_ && selected_connection_->ReadyToSend();
  const bool receiving = std::any_of(connections_.begin(), connections_.end(),
                                     [](const Connection* c) { return c->receiving(); });
  // Never reset here, which lets ComputeState tell a lost connection from one that was never made.
  if (writable) had_connection_ = true;
  if (writable != writable_) {
    writable_ = writable;
    SignalWritableState.Send(this);
    if (writable) SignalReadyToSend.Send(this);
  }
  if (receiving != receiving_) {
    receiving_ = receiving;
    SignalReceivingState.Send(this);
  }
  // Computed after writable_ is updated, since that value decides kConnected.
  const IceTransportState state = ComputeState();
  if (state != state_) {
    RTC_LOG(LS_INFO) << transport_name_ << ": ICE state " << static_cast<int>(state_) << " -> "
                     << static_cast<int>(state);
    state_ = state;
    SignalIceTransportStateChanged.Send(this);
  }
}

// Sends on the selected pair or not at all. Without a ready pair the packet is not queued: the
// caller gets -1 with ENOTCONN and can wait for SignalReadyToSend.
int P2PTransportChannel::SendPacket(const char* data, size_t len, const PacketOptions& options,
                                    int) {
  if (!selected_connection_ || !selected_connection_->ReadyToSend()) {
    error_ = ENOTCONN;
    return -1;
  }
  const int sent = selected_connection_->Send(data, len, options);
  if (sent <= 0) error_ = selected_connection_->GetError();
  return sent;
}

// The value is kept as well as passed on, because ports that become ready later receive it in
// OnPortReady.
int P2PTransportChannel::SetOption(Socket::Option option, int value) {
  options_[option] = value;
  for (Port* p : ports_) p->SetOption(option, value);
  return 0;
}

// Answers from the stored options and does not ask a port; an option never set here gives false
// and leaves `value` unchanged.
bool P2PTransportChannel::GetOption(Socket::Option option, int* value) {
  auto it = options_.find(option);
  if (it == options_.end()) return false;
  *value = it->second;
  return true;
}

// Returns copies of the two candidates, so the result remains usable after the selection changes.
std::optional<const CandidatePair> P2PTransportChannel::GetSelectedCandidatePair() const {
  if (!selected_connection_) return std::nullopt;
  return CandidatePair(selected_connection_->local_candidate(),
                       selected_connection_->remote_candidate());
}

}  // namespace webrtc
