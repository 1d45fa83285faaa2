/*
 * Does the part of an ICE port that does not depend on the socket type: publishing local
 * candidates, owning connections and vetting STUN from unknown addresses. OnReadPacket hands a
 * packet to the connection for its source address, or else passes it through GetStunMessage and
 * MaybeIceRoleConflict before announcing the address. AddAddress stores a candidate, announces it
 * and, for the last one, marks the port complete. Both paths share the ufrag and password, which
 * go out in candidates and are what incoming requests are checked against.
 */
#include "kit/p2p/port.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "kit/base/checks.h"
#include "kit/base/logging.h"
#include "kit/p2p/connection.h"

namespace webrtc {
namespace {

// Attributes a Binding request may carry that this side understands.
const std::vector<uint16_t>& KnownBindingAttributes() {
  // Never destroyed: the network thread may read it while the process exits.
  static const auto* const known = new std::vector<uint16_t>{
      STUN_ATTR_USERNAME,      STUN_ATTR_MESSAGE_INTEGRITY,  STUN_ATTR_PRIORITY,
      STUN_ATTR_USE_CANDIDATE, STUN_ATTR_XOR_MAPPED_ADDRESS, STUN_ATTR_MAPPED_ADDRESS};
  return *known;
}

// Local preference parts: the network kind first, then IPv6 over IPv4.
constexpr int kNetworkPreferenceShift = 9;
// Bit 8, just below the shifted network preference, which leaves bits 0 to 7 for the relay
// preference that AddAddress adds. With network preference 10 an IPv6 address gets 10 * 512 + 256
// = 5376, an IPv4 one 5120.
constexpr int kIPv6Preference = 256;

}  // namespace

// In host name mode the IP of a named address is left out of the key, so "peer-a" port 5000 is the
// same peer whether or not an IP has been filled in. Named addresses sort first because their
// leading !named is false.
bool ConnectionAddressLess::operator()(const SocketAddress& a, const SocketAddress& b) const {
  if (!by_hostname_) return a < b;
  // Named addresses by name and port, the others by IP and port, names first.
  auto key = [](const SocketAddress& x) {
    const bool named = x.HasHostname();
    return std::make_tuple(!named, named ? x.hostname() : std::string(),
                           named ? IPAddress() : x.ipaddr(), x.port());
  };
  return key(a) < key(b);
}

Port::Port(const PortParametersRef& args, IceCandidateType type)
    : Port(args, type, 0, 0, false) {}

Port::Port(const PortParametersRef& args, IceCandidateType type, uint16_t min_port,
           uint16_t max_port, bool shared_socket)
    : thread_(args.network_thread),
      factory_(args.socket_factory),
      network_(args.network),
      type_(type),
      min_port_(min_port),
      max_port_(max_port),
      shared_socket_(shared_socket),
      ice_username_fragment_(args.ice_username_fragment),
      password_(args.ice_password) {}

// Inside this destructor the virtual HandleConnectionDestroyed resolves to the empty one of this
// class. A subclass that needs the hook for its remaining connections has to call
// DestroyAllConnections in its own destructor.
Port::~Port() {
  DestroyAllConnections();
  SignalDestroyed.Send(this);
}

void Port::SetIceParameters(int component, std::string_view ufrag, std::string_view pwd) {
  component_ = component;
  ice_username_fragment_ = std::string(ufrag);
  password_ = std::string(pwd);
  // Candidates gathered earlier still hold the old credentials, so the stored ones are rewritten;
  // no new notice is sent for them.
  for (Candidate& c : candidates_) {
    c.set_username(ufrag);
    c.set_password(pwd);
  }
}

bool Port::HandleIncomingPacket(AsyncPacketSocket*, const ReceivedIpPacket&) { return false; }

bool Port::CanHandleIncomingPacketsFrom(const SocketAddress&) const { return false; }

void Port::OnSentPacket(AsyncPacketSocket*, const SentPacketInfo& sent_packet) {
  SignalSentPacket.Send(sent_packet);
}

void Port::HandleConnectionDestroyed(Connection*) {}

Connection* Port::GetConnection(const SocketAddress& remote_address) {
  auto it = connections_.find(remote_address);
  return it == connections_.end() ? nullptr : it->second.get();
}

Connection* Port::AddOrReplaceConnection(std::unique_ptr<Connection> connection) {
  Connection* raw = connection.get();
  auto it = connections_.find(raw->remote_candidate().address());
  if (it != connections_.end()) {
    RTC_LOG(LS_WARNING) << ToString() << ": replacing connection to "
                        << raw->remote_candidate().address().ToString();
    // Goes through DestroyConnection instead of overwriting the slot, so that the old connection's
    // destroyed notice and the hook still run.
    DestroyConnection(it->second.get());
  }
  connections_[raw->remote_candidate().address()] = std::move(connection);
  return raw;
}

void Port::DestroyConnection(Connection* connection) {
  for (auto it = connections_.begin(); it != connections_.end(); ++it) {
    if (it->second.get() != connection) continue;
    // Ownership leaves the map before the notice, so a handler that calls GetConnection no longer
    // finds this connection, and a nested DestroyConnection for the same pointer finds nothing to
    // do.
    std::unique_ptr<Connection> owned = std::move(it->second);
    connections_.erase(it);
    owned->SignalDestroyed.Send(owned.get());
    owned.reset();
    // The object is gone by now: the pointer only identifies it and must not be dereferenced.
    HandleConnectionDestroyed(connection);
    return;
  }
}

// The ordering is part of the map object, so changing it means assigning a new map, which would
// drop existing connections without their notices.
void Port::KeyConnectionsByHostname() {
  RTC_DCHECK(connections_.empty());
  connections_ = ConnectionMap(ConnectionAddressLess(true));
}

void Port::DestroyAllConnections() {
  while (!connections_.empty()) DestroyConnection(connections_.begin()->second.get());
}

void Port::AddAddress(const SocketAddress& address, const SocketAddress& base_address,
                      const SocketAddress& related_address, std::string_view protocol,
                      std::string_view relay_protocol, std::string_view tcptype,
                      IceCandidateType type, uint32_t type_preference,
                      uint32_t relay_preference, std::string_view url, bool is_final) {
  Candidate c;
  c.set_component(component_);
  c.set_protocol(protocol);
  c.set_relay_protocol(relay_protocol);
  c.set_address(address);
  c.set_type(type);
  // The base address, not the announced one, decides the IPv6 part. The sum is capped at 16 bits,
  // the width of the local preference in the ICE priority formula: 65280 plus a relay preference
  // of 300 becomes 65535.
  const int local_preference =
      std::min(0xFFFF, LocalPreference(base_address) + static_cast<int>(relay_preference));
  c.set_priority(Candidate::ComputePriority(static_cast<int>(type_preference), local_preference,
                                            component_));
  c.set_username(ice_username_fragment_);
  c.set_password(password_);
  c.set_generation(generation_);
  c.set_foundation(ComputeFoundation(type, protocol, relay_protocol, base_address, url));
  c.set_related_address(related_address);
  c.set_tcptype(tcptype);
  c.set_url(url);
  if (network_) {
    c.set_network_name(network_->name());
    c.set_network_type(network_->type());
    c.set_network_id(network_->id());
    c.set_network_cost(network_->GetCost());
  }
  // Stored before the notice so that a handler already sees it in Candidates(). The notice passes
  // the local `c`, which stays valid even if the vector grows meanwhile.
  candidates_.push_back(c);
  SignalCandidateReady.Send(this, c);
  if (is_final) MarkComplete();
}

int Port::LocalPreference(const SocketAddress& address) const {
  const int network_preference = network_ ? network_->preference() : 0;
  return (network_preference << kNetworkPreferenceShift) |
         (address.family() == AF_INET6 ? kIPv6Preference : 0);
}

void Port::SendCandidateError(const IceCandidateErrorEvent& event) {
  SignalCandidateError.Send(this, event);
}

void Port::ReportPortError() { SignalPortError.Send(this); }

void Port::MarkComplete() {
  if (complete_) return;
  // Set before the notice, so handlers see IsComplete() as true and a repeated call sends nothing.
  complete_ = true;
  SignalPortComplete.Send(this);
}

void Port::OnReadPacket(const ReceivedIpPacket& packet, ProtocolType proto) {
  const SocketAddress& address = packet.source_address();
  if (Connection* connection = GetConnection(address)) {
    connection->OnReadPacket(packet);
    return;
  }
  std::unique_ptr<StunMessage> message;
  std::string remote_username;
  if (!GetStunMessage(packet.payload().data(), packet.payload().size(), address, &message,
                      &remote_username)) {
    RTC_LOG(LS_VERBOSE) << ToString() << ": dropped a non-STUN packet from an unknown address "
                        << address.ToString();
    return;
  }
  // A null message means GetStunMessage has already answered or discarded it. Responses and
  // indications are dropped too, since only a request can introduce a new remote address.
  if (!message || message->type() != STUN_BINDING_REQUEST) return;
  if (!MaybeIceRoleConflict(address, *message)) {
    SendBindingErrorResponse(*message, address, STUN_ERROR_ROLE_CONFLICT,
                             kStunErrorReasonRoleConflict);
    return;
  }
  SignalUnknownAddress.Send(this, address, proto, *message, remote_username, false);
}

// There are three outcomes: false for a packet that is not STUN, true with a null `out` when the
// message was answered or discarded, and true with `out` set when the caller should go on with it.
// `remote_username` is written only for an accepted request.
bool Port::GetStunMessage(const uint8_t* data, size_t size, const SocketAddress& address,
                          std::unique_ptr<StunMessage>* out, std::string* remote_username) {
  out->reset();
  if (!IsStunMessage(data, size)) return false;
  std::optional<StunMessage> parsed = StunMessage::Parse(data, size);
  if (!parsed) return true;
  if (parsed->type() == STUN_BINDING_REQUEST) {
    const std::optional<std::string> username = parsed->GetString(STUN_ATTR_USERNAME);
    if (!username || !parsed->Has(STUN_ATTR_FINGERPRINT)) {
      SendBindingErrorResponse(*parsed, address, STUN_ERROR_BAD_REQUEST,
                               kStunErrorReasonBadRequest);
      return true;
    }
    // The sender puts the receiver's ufrag first: if ours is "abcd", then "abcd:wxyz" matches and
    // gives the remote ufrag "wxyz".
    const size_t colon = username->find(':');
    if (colon == std::string::npos || username->substr(0, colon) != ice_username_fragment_ ||
        !parsed->ValidateMessageIntegrity(password_)) {
      SendBindingErrorResponse(*parsed, address, STUN_ERROR_UNAUTHORIZED,
                               kStunErrorReasonUnauthorized);
      return true;
    }
    // Checked only after the integrity test, so the error reply can be signed. The ICE role
    // attributes and FINGERPRINT need no place in the known list because their types lie at 0x8000
    // and above, which a receiver may ignore.
    const std::vector<uint16_t> unknown =
        parsed->UnknownComprehensionRequired(KnownBindingAttributes());
    if (!unknown.empty()) {
      SendUnknownAttributesErrorResponse(*parsed, address, unknown);
      return true;
    }
    *remote_username = username->substr(colon + 1);
  } else if (parsed->method() == STUN_BINDING_REQUEST && !parsed->IsIndication()) {
    // Responses are matched by the connection that sent the request.
  } else if (parsed->type() != STUN_BINDING_INDICATION) {
    // Reached by messages of another STUN method, such as a TURN Allocate: dropped without a
    // reply, with `out` left null.
    return true;
  }
  *out = std::make_unique<StunMessage>(std::move(*parsed));
  return true;
}

void Port::SendBindingErrorResponse(const StunMessage& request, const SocketAddress& address,
                                    int error_code, std::string_view reason) {
  StunMessage response(STUN_BINDING_ERROR_RESPONSE, request.transaction_id());
  response.AddErrorCode(error_code, reason);
  // Sign only what the requester can check: a request that failed integrity gets no MAC.
  const bool sign = error_code != STUN_ERROR_UNAUTHORIZED && error_code != STUN_ERROR_BAD_REQUEST;
  const StunBytes bytes = response.Write(sign ? password_ : std::string(), true);
  PacketOptions options;
  options.dscp = StunDscpValue();
  SendTo(bytes.data(), bytes.size(), address, options, false);
}

void Port::SendUnknownAttributesErrorResponse(const StunMessage& request,
                                              const SocketAddress& address,
                                              const std::vector<uint16_t>& unknown_types) {
  StunMessage response(STUN_BINDING_ERROR_RESPONSE, request.transaction_id());
  response.AddErrorCode(STUN_ERROR_UNKNOWN_ATTRIBUTE, kStunErrorReasonUnknownAttribute);
  response.AddUnknownAttributes(unknown_types);
  const StunBytes bytes = response.Write(password_, true);
  SendTo(bytes.data(), bytes.size(), address, PacketOptions(), false);
}

// The side with the larger tiebreaker is to be controlling. If both claim that role, 9 against a
// remote 5 returns false and keeps it, while 5 against 9 raises the notice and accepts the
// request. On a tie a controlling port refuses and a controlled one raises the notice. The role
// itself changes only through SetIceRole.
bool Port::MaybeIceRoleConflict(const SocketAddress& address, const StunMessage& request) {
  const std::optional<uint64_t> remote_controlling = request.GetUInt64(STUN_ATTR_ICE_CONTROLLING);
  const std::optional<uint64_t> remote_controlled = request.GetUInt64(STUN_ATTR_ICE_CONTROLLED);
  if (ice_role_ == ICEROLE_CONTROLLING && remote_controlling) {
    if (tiebreaker_ >= *remote_controlling) return false;
    RTC_LOG(LS_INFO) << ToString() << ": role conflict with " << address.ToString()
                     << ", this side should become controlled";
    SignalRoleConflict.Send(this);
    return true;
  }
  if (ice_role_ == ICEROLE_CONTROLLED && remote_controlled) {
    if (tiebreaker_ < *remote_controlled) return false;
    RTC_LOG(LS_INFO) << ToString() << ": role conflict with " << address.ToString()
                     << ", this side should become controlling";
    SignalRoleConflict.Send(this);
    return true;
  }
  // No clash: the roles differ, the request names none, or this port's role is still unknown.
  return true;
}

void Port::OnReadyToSend() {
  for (auto& [address, connection] : connections_) connection->OnReadyToSend();
}

std::string Port::ToString() const {
  return std::string("Port[") + content_name_ + ":" + std::to_string(component_) + ":" +
         IceCandidateTypeToString(type_) + ":" + (network_ ? network_->name() : "") + "]";
}

}  // namespace webrtc
