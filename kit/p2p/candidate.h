// An ICE candidate: a transport address a peer can be reached at, with what ICE needs to rank
// and pair it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "kit/net/adapter_type.h"
#include "kit/net/socket_address.h"

namespace webrtc {

// A new enumerator needs its own case in IceCandidateTypeToString, or it would be written as
// "host".
enum class IceCandidateType { kHost, kSrflx, kPrflx, kRelay };

// Protocols are compared as plain strings, case included. Connection::Ping, for one, picks its
// type preference by comparing with TCP_PROTOCOL_NAME, so "TCP" would be treated there as UDP.
inline constexpr char UDP_PROTOCOL_NAME[] = "udp";
inline constexpr char TCP_PROTOCOL_NAME[] = "tcp";
// TCP roles as ICE names them: an active candidate opens connections, a passive one accepts them,
// and "so" has both sides open at the same time.
inline constexpr char TCPTYPE_ACTIVE_STR[] = "active";
inline constexpr char TCPTYPE_PASSIVE_STR[] = "passive";
inline constexpr char TCPTYPE_SIMOPEN_STR[] = "so";

// "host", "srflx", "prflx" or "relay".
const char* IceCandidateTypeToString(IceCandidateType type);

// Type preferences of the priority formula (RFC 8445 5.1.2.1), highest first.
inline constexpr int ICE_TYPE_PREFERENCE_HOST = 126;
// Connection::Ping places this in the PRIORITY attribute of its UDP checks, where 110 << 24 =
// 1845493760 replaces the type part of the local candidate's own priority.
inline constexpr int ICE_TYPE_PREFERENCE_PRFLX = 110;
inline constexpr int ICE_TYPE_PREFERENCE_SRFLX = 100;
// Lower than the UDP host and reflexive values, so a direct UDP path outranks direct TCP, yet far
// above the relay values.
inline constexpr int ICE_TYPE_PREFERENCE_HOST_TCP = 90;
inline constexpr int ICE_TYPE_PREFERENCE_PRFLX_TCP = 80;
// The type preference fills the top byte, so no local preference can lift a relay over a direct
// candidate: at most 2 << 24 plus 16777215 = 50331647, against 80 << 24 = 1342177280 for the
// lowest direct type.
inline constexpr int ICE_TYPE_PREFERENCE_RELAY_UDP = 2;
inline constexpr int ICE_TYPE_PREFERENCE_RELAY_TCP = 1;
// Zero leaves the ranking to the local preference and component. Component 1 still adds 255, so
// the priority itself is not zero.
inline constexpr int ICE_TYPE_PREFERENCE_RELAY_TLS = 0;

// A plain value type whose setters each change one field and recompute nothing. After a new type,
// protocol or address, the caller must also refresh the priority and foundation if they should
// follow.
class Candidate {
 public:
  Candidate();
  // Fields without a parameter here, such as the related address, relay protocol and TCP type,
  // keep their defaults until set. Set the related address before comparing candidates, since
  // IsEquivalent looks at it.
  Candidate(int component, std::string_view protocol, const SocketAddress& address,
            uint32_t priority, std::string_view username, std::string_view password,
            IceCandidateType type, uint32_t generation, std::string_view foundation,
            uint16_t network_id = 0, uint16_t network_cost = 0);

  const std::string& id() const { return id_; }
  void set_id(std::string_view id) { id_ = std::string(id); }
  int component() const { return component_; }
  void set_component(int component) { component_ = component; }
  const std::string& protocol() const { return protocol_; }
  void set_protocol(std::string_view protocol) { protocol_ = std::string(protocol); }
  // The protocol between a relay candidate's client and its server ("udp", "tcp", "tls").
  const std::string& relay_protocol() const { return relay_protocol_; }
  void set_relay_protocol(std::string_view p) { relay_protocol_ = std::string(p); }
  const SocketAddress& address() const { return address_; }
  // Allows changing the address in place, which also changes what IsEquivalent and
  // MatchesForRemoval compare.
  SocketAddress& address() { return address_; }
  void set_address(const SocketAddress& address) { address_ = address; }
  uint32_t priority() const { return priority_; }
  void set_priority(uint32_t priority) { priority_ = priority; }
  const std::string& username() const { return username_; }
  void set_username(std::string_view u) { username_ = std::string(u); }
  const std::string& password() const { return password_; }
  void set_password(std::string_view p) { password_ = std::string(p); }
  IceCandidateType type() const { return type_; }
  void set_type(IceCandidateType type) { type_ = type; }
  const char* type_name() const { return IceCandidateTypeToString(type_); }
  // True for the host type, whichever side the candidate belongs to: a remote host candidate is
  // "local" here too.
  bool is_local() const { return type_ == IceCandidateType::kHost; }
  // Server-reflexive only; a peer-reflexive candidate, though also learnt through STUN, answers to
  // is_prflx().
  bool is_stun() const { return type_ == IceCandidateType::kSrflx; }
  bool is_prflx() const { return type_ == IceCandidateType::kPrflx; }
  bool is_relay() const { return type_ == IceCandidateType::kRelay; }
  const std::string& network_name() const { return network_name_; }
  void set_network_name(std::string_view n) { network_name_ = std::string(n); }
  AdapterType network_type() const { return network_type_; }
  void set_network_type(AdapterType t) { network_type_ = t; }
  uint32_t generation() const { return generation_; }
  void set_generation(uint32_t g) { generation_ = g; }
  const std::string& foundation() const { return foundation_; }
  void set_foundation(std::string_view f) { foundation_ = std::string(f); }
  const SocketAddress& related_address() const { return related_address_; }
  void set_related_address(const SocketAddress& a) { related_address_ = a; }
  const std::string& tcptype() const { return tcptype_; }
  void set_tcptype(std::string_view t) { tcptype_ = std::string(t); }
  const std::string& transport_name() const { return transport_name_; }
  void set_transport_name(std::string_view t) { transport_name_ = std::string(t); }
  uint16_t network_id() const { return network_id_; }
  void set_network_id(uint16_t id) { network_id_ = id; }
  uint16_t network_cost() const { return network_cost_; }
  void set_network_cost(uint16_t cost) { network_cost_ = cost; }
  const std::string& url() const { return url_; }
  void set_url(std::string_view url) { url_ = std::string(url); }

  // Same transport address, protocol, type and component: the same candidate for ICE.
  bool IsEquivalent(const Candidate& other) const;
  // Same candidate once the credentials, generation and priority are set aside.
  bool MatchesForRemoval(const Candidate& other) const;
  // A readable summary for logs; never includes the password.
  std::string ToString() const;

  // RFC 8445 priority: type preference << 24 | local preference << 8 | (256 - component).
  static uint32_t ComputePriority(int type_preference, int local_preference, int component);

 private:
  // Identifies the object and its copies, not the transport address: neither comparison method
  // looks at it.
  std::string id_;
  int component_ = 0;
  std::string protocol_;
  std::string relay_protocol_;
  SocketAddress address_;
  uint32_t priority_ = 0;
  std::string username_;
  std::string password_;
  IceCandidateType type_ = IceCandidateType::kHost;
  std::string network_name_;
  AdapterType network_type_ = ADAPTER_TYPE_UNKNOWN;
  uint32_t generation_ = 0;
  std::string foundation_;
  SocketAddress related_address_;
  std::string tcptype_;
  std::string transport_name_;
  // Part of IsEquivalent, while the cost below is not, so a changed cost on the same network does
  // not make a new candidate.
  uint16_t network_id_ = 0;
  uint16_t network_cost_ = 0;
  std::string url_;
};

// A foundation shared by candidates of the same type, base IP, protocol and relay server.
std::string ComputeFoundation(IceCandidateType type, std::string_view protocol,
                              std::string_view relay_protocol, const SocketAddress& base,
                              std::string_view server_url = {});

}  // namespace webrtc
