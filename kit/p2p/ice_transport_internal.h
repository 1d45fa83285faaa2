// What a transport for DTLS looks like (PacketTransportInternal) and the ICE transport's own
// face (IceTransportInternal): credentials, roles, candidates, states and their notices.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit/net/async_packet_socket.h"
#include "kit/net/callback_list.h"
#include "kit/p2p/candidate.h"
#include "kit/p2p/ice_parameters.h"
#include "kit/p2p/network_route.h"
#include "kit/p2p/port.h"

namespace webrtc {

// The numbers are written out because P2PTransportChannel logs them as integers: "ICE state 1 ->
// 2" means kChecking to kConnected.
enum class IceTransportState {
  kNew = 0,
  kChecking = 1,
  kConnected = 2,
  kCompleted = 3,
  kFailed = 4,
  kDisconnected = 5,
  kClosed = 6,
};

// P2PTransportChannel goes back from complete to gathering when new local credentials open another
// allocator session.
enum IceGatheringState { kIceGatheringNew = 0, kIceGatheringGathering, kIceGatheringComplete };

enum ContinualGatheringPolicy { GATHER_ONCE = 0, GATHER_CONTINUALLY };

enum class NominationMode { REGULAR, AGGRESSIVE, SEMI_AGGRESSIVE };

// Settings handed to SetIceConfig as one whole, so a field left out of a later call returns to its
// default instead of keeping the earlier value. An unset optional leaves the choice to the code
// that reads it.
struct IceConfig {
  // Not receiving on a pair after this long; unset: the kit default (2.5 s).
  std::optional<int> receiving_timeout;
  // Milliseconds between checks of a writable pair that is not the selected one.
  std::optional<int> backup_connection_ping_interval;
  ContinualGatheringPolicy continual_gathering_policy = GATHER_ONCE;
  bool prioritize_most_likely_candidate_pairs = false;
  // Applies to the selected pair once it is receiving and has answered enough checks; until then
  // P2PTransportChannel uses its own shorter interval.
  std::optional<int> stable_writable_connection_ping_interval;
  // A relay-to-relay pair counts as writable before its first check succeeds.
  bool presume_writable_when_fully_relayed = false;
  std::optional<int> regather_on_failed_networks_interval;
  bool surface_ice_candidates_on_ice_transport_type_changed = false;
  std::optional<int> ice_check_interval_strong_connectivity;
  std::optional<int> ice_check_interval_weak_connectivity;
  std::optional<int> ice_check_min_interval;
  std::optional<int> ice_unwritable_timeout;
  std::optional<int> ice_unwritable_min_checks;
  // P2PTransportChannel passes this on as the connection's write timeout.
  std::optional<int> ice_inactive_timeout;
  std::optional<int> stun_keepalive_interval;
  NominationMode default_nomination_mode = NominationMode::SEMI_AGGRESSIVE;

  bool gather_continually() const { return continual_gathering_policy == GATHER_CONTINUALLY; }
};

// Holds copies of both candidates, so it stays valid after the connection it was taken from is
// destroyed.
struct CandidatePair {
  CandidatePair() = default;
  CandidatePair(const Candidate& local_in, const Candidate& remote_in)
      : local(local_in), remote(remote_in) {}
  const Candidate& local_candidate() const { return local; }
  const Candidate& remote_candidate() const { return remote; }
  Candidate local;
  Candidate remote;
};

// Sent when a connection becomes the selected one. P2PTransportChannel sends none when the
// selection is cleared; that shows up as an empty network route instead.
struct CandidatePairChangeEvent {
  CandidatePair selected_candidate_pair;
  int64_t last_data_received_ms = 0;
  std::string reason;
  int64_t estimated_disconnected_time_ms = 0;
};

// The packet side of a transport, usable without knowing about ICE. Received packets go to
// callbacks kept by id, while state changes go out through the public callback lists. An
// implementation calls NotifyPacketReceived for incoming data and sends the signals itself.
class PacketTransportInternal {
 public:
  using ReceivedPacketCallback =
      std::function<void(PacketTransportInternal*, const ReceivedIpPacket&)>;

  virtual ~PacketTransportInternal() = default;
  virtual const std::string& transport_name() const = 0;
  virtual bool writable() const = 0;
  virtual bool receiving() const = 0;
  // Bytes sent, or -1 with GetError() set.
  virtual int SendPacket(const char* data, size_t len, const PacketOptions& options,
                         int flags) = 0;
  virtual int SetOption(Socket::Option option, int value) = 0;
  virtual bool GetOption(Socket::Option option, int* value) = 0;
  virtual int GetError() = 0;
  virtual std::optional<NetworkRoute> network_route() const = 0;

  // One callback per id: registering again under the same id replaces the earlier one. The id is
  // used only as a key and is never dereferenced.
  void RegisterReceivedPacketCallback(const void* id, ReceivedPacketCallback callback) {
    received_callbacks_[id] = std::move(callback);
  }
  void DeregisterReceivedPacketCallback(const void* id) { received_callbacks_.erase(id); }

  CallbackList<PacketTransportInternal*> SignalWritableState;
  CallbackList<PacketTransportInternal*> SignalReadyToSend;
  CallbackList<PacketTransportInternal*> SignalReceivingState;
  CallbackList<PacketTransportInternal*, const SentPacketInfo&> SignalSentPacket;
  // Carries an empty optional when there is no route any more.
  CallbackList<std::optional<NetworkRoute>> SignalNetworkRouteChanged;

 protected:
  void NotifyPacketReceived(const ReceivedIpPacket& packet) {
    // Iterates over a copy, so a callback may register or deregister during delivery without
    // invalidating the loop. Such a change takes effect with the next packet.
    const auto callbacks = received_callbacks_;
    for (const auto& [id, callback] : callbacks) callback(this, packet);
  }

 private:
  std::map<const void*, ReceivedPacketCallback> received_callbacks_;
};

// Adds the ICE side: credentials and roles go in through the setters, candidates pass both ways,
// and progress is reported through signals. The Subscribe methods are thin wrappers that add to
// those same signals.
class IceTransportInternal : public PacketTransportInternal {
 public:
  virtual IceTransportState GetIceTransportState() const = 0;
  virtual int component() const = 0;
  virtual IceRole GetIceRole() const = 0;
  virtual void SetIceRole(IceRole role) = 0;
  virtual void SetIceParameters(const IceParameters& parameters) = 0;
  virtual void SetRemoteIceParameters(const IceParameters& parameters) = 0;
  virtual void SetRemoteIceMode(IceMode mode) = 0;
  virtual void SetIceConfig(const IceConfig& config) = 0;
  virtual void MaybeStartGathering() = 0;
  virtual void AddRemoteCandidate(const Candidate& candidate) = 0;
  virtual void RemoveRemoteCandidate(const Candidate& candidate) = 0;
  virtual IceGatheringState gathering_state() const = 0;
  // Empty while no pair is selected.
  virtual std::optional<const CandidatePair> GetSelectedCandidatePair() const = 0;

  // Holds a single callback: setting another replaces it, and an empty function turns the notice
  // off.
  void SetCandidatePairChangeCallback(std::function<void(const CandidatePairChangeEvent&)> cb) {
    candidate_pair_change_callback_ = std::move(cb);
  }
  // Registered under a null tag with no matching unsubscribe, so whatever the callback captures
  // has to stay valid for as long as the transport can signal.
  void SubscribeCandidateGathered(
      std::function<void(IceTransportInternal*, const Candidate&)> callback) {
    SignalCandidateGathered.AddReceiver(nullptr, std::move(callback));
  }
  void SubscribeRoleConflict(std::function<void(IceTransportInternal*)> callback) {
    SignalRoleConflict.AddReceiver(nullptr, std::move(callback));
  }
  void SubscribeIceTransportStateChanged(std::function<void(IceTransportInternal*)> callback) {
    SignalIceTransportStateChanged.AddReceiver(nullptr, std::move(callback));
  }
  // Takes a tag, unlike the other subscriptions, so that this receiver can be removed again with
  // UnsubscribeNetworkRouteChanged.
  void SubscribeNetworkRouteChanged(const void* tag,
                                    std::function<void(std::optional<NetworkRoute>)> callback) {
    SignalNetworkRouteChanged.AddReceiver(tag, std::move(callback));
  }
  void UnsubscribeNetworkRouteChanged(const void* tag) {
    SignalNetworkRouteChanged.RemoveReceivers(tag);
  }

  CallbackList<IceTransportInternal*> SignalGatheringState;
  CallbackList<IceTransportInternal*, const Candidate&> SignalCandidateGathered;
  CallbackList<IceTransportInternal*, const IceCandidateErrorEvent&> SignalCandidateError;
  CallbackList<IceTransportInternal*> SignalRoleConflict;
  CallbackList<IceTransportInternal*> SignalIceTransportStateChanged;

 protected:
  void NotifyCandidatePairChange(const CandidatePairChangeEvent& event) {
    // Calling an empty std::function would throw, so having no callback set is checked for here.
    if (candidate_pair_change_callback_) candidate_pair_change_callback_(event);
  }

 private:
  std::function<void(const CandidatePairChangeEvent&)> candidate_pair_change_callback_;
};

}  // namespace webrtc
