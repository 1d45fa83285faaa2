// A local transport address ICE can check from: it gathers its candidates, makes a Connection
// per remote candidate and routes what it receives to them. Subclasses supply the socket side
// (UDP, TCP, TURN, or an application's own relay).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/pending_task_safety_flag.h"
#include "kit/base/task_queue_base.h"
#include "kit/net/async_packet_socket.h"
#include "kit/net/callback_list.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/p2p/candidate.h"
#include "kit/p2p/ice_parameters.h"
#include "kit/p2p/protocol_address.h"
#include "kit/p2p/stun_message.h"

namespace webrtc {

class Connection;

// Orders a port's connections by remote address. By default an IP and port name one peer,
// whatever host name the address carries. A port whose peers all sit behind one relay address
// and differ only in their host names orders by name instead (Port::KeyConnectionsByHostname).
class ConnectionAddressLess {
 public:
  explicit ConnectionAddressLess(bool by_hostname = false) : by_hostname_(by_hostname) {}
  bool operator()(const SocketAddress& a, const SocketAddress& b) const;

 private:
  bool by_hostname_;
};
using ConnectionMap = std::map<SocketAddress, std::unique_ptr<Connection>, ConnectionAddressLess>;

enum class CandidateOrigin { ORIGIN_THIS_PORT, ORIGIN_OTHER_PORT, ORIGIN_MESSAGE };

// A failure to gather a candidate, as reported to the application.
struct IceCandidateErrorEvent {
  IceCandidateErrorEvent() = default;
  IceCandidateErrorEvent(std::string_view address_in, int port_in, std::string_view url_in,
                         int error_code_in, std::string_view error_text_in)
      : address(address_in),
        port(port_in),
        url(url_in),
        error_code(error_code_in),
        error_text(error_text_in) {}
  std::string address;
  int port = 0;
  std::string url;
  int error_code = 0;
  std::string error_text;
};

// Where a port lives and whose credentials its candidates carry.
struct PortParametersRef {
  const Environment* env = nullptr;
  TaskQueueBase* network_thread = nullptr;
  PacketSocketFactory* socket_factory = nullptr;
  const Network* network = nullptr;
  std::string_view ice_username_fragment;
  std::string_view ice_password;
};

class Port {
 public:
  Port(const PortParametersRef& args, IceCandidateType type);
  Port(const PortParametersRef& args, IceCandidateType type, uint16_t min_port,
       uint16_t max_port, bool shared_socket = false);
  virtual ~Port();
  Port(const Port&) = delete;
  Port& operator=(const Port&) = delete;

  IceCandidateType Type() const { return type_; }
  const webrtc::Network* Network() const { return network_; }
  TaskQueueBase* thread() const { return thread_; }
  PacketSocketFactory* socket_factory() const { return factory_; }
  uint16_t min_port() const { return min_port_; }
  uint16_t max_port() const { return max_port_; }
  bool SharedSocket() const { return shared_socket_; }
  const std::string& username_fragment() const { return ice_username_fragment_; }
  const std::string& password() const { return password_; }
  void SetIceParameters(int component, std::string_view ufrag, std::string_view pwd);
  int component() const { return component_; }
  void set_component(int component) { component_ = component; }
  uint32_t generation() const { return generation_; }
  void set_generation(uint32_t generation) { generation_ = generation; }
  const std::string& content_name() const { return content_name_; }
  void set_content_name(std::string_view name) { content_name_ = std::string(name); }

  IceRole GetIceRole() const { return ice_role_; }
  void SetIceRole(IceRole role) { ice_role_ = role; }
  uint64_t IceTiebreaker() const { return tiebreaker_; }
  void SetIceTiebreaker(uint64_t tiebreaker) { tiebreaker_ = tiebreaker; }

  // What subclasses provide.
  virtual bool SupportsProtocol(std::string_view protocol) const = 0;
  // Starts gathering; candidates arrive through AddAddress.
  virtual void PrepareAddress() = 0;
  virtual Connection* CreateConnection(const Candidate& remote_candidate,
                                       CandidateOrigin origin) = 0;
  virtual int SetOption(Socket::Option option, int value) = 0;
  virtual int GetOption(Socket::Option option, int* value) = 0;
  virtual int GetError() = 0;
  virtual ProtocolType GetProtocol() const = 0;
  // Sends to a remote address; `payload` is false for STUN. Returns the bytes sent or -1.
  virtual int SendTo(const void* data, size_t size, const SocketAddress& address,
                     const PacketOptions& options, bool payload) = 0;
  virtual DiffServCodePoint StunDscpValue() const { return DSCP_NO_CHANGE; }
  // For a shared socket: the allocator offers each packet to its ports. True when handled.
  virtual bool HandleIncomingPacket(AsyncPacketSocket* socket, const ReceivedIpPacket& packet);
  // Whether this port (a relay sharing a socket) owns packets from `remote`.
  virtual bool CanHandleIncomingPacketsFrom(const SocketAddress& remote) const;
  virtual void OnSentPacket(AsyncPacketSocket* socket, const SentPacketInfo& sent_packet);
  // Called after a connection of this port has been destroyed.
  virtual void HandleConnectionDestroyed(Connection* connection);

  const std::vector<Candidate>& Candidates() const { return candidates_; }
  bool IsComplete() const { return complete_; }
  Connection* GetConnection(const SocketAddress& remote_address);
  const ConnectionMap& connections() const { return connections_; }
  // Registers a connection (replacing one to the same address) and returns it.
  Connection* AddOrReplaceConnection(std::unique_ptr<Connection> connection);
  // Emits the connection's destroyed notice, then frees it.
  void DestroyConnection(Connection* connection);
  void DestroyAllConnections();

  // A received packet for this port: to its connection, or, for a Binding request from an
  // unknown address, to the unknown-address notice. Other packets are dropped.
  void OnReadPacket(const ReceivedIpPacket& packet, ProtocolType proto);
  // Parses a STUN message for this port; a request must carry our ufrag, a valid
  // MESSAGE-INTEGRITY and FINGERPRINT. Answers bad requests itself. Returns false for non-STUN.
  bool GetStunMessage(const uint8_t* data, size_t size, const SocketAddress& address,
                      std::unique_ptr<StunMessage>* out, std::string* remote_username);
  void SendBindingErrorResponse(const StunMessage& request, const SocketAddress& address,
                                int error_code, std::string_view reason);
  void SendUnknownAttributesErrorResponse(const StunMessage& request,
                                          const SocketAddress& address,
                                          const std::vector<uint16_t>& unknown_types);
  // RFC 8445 7.3.1.1: false when the request must be answered with 487; may raise the
  // role-conflict notice when this side should switch.
  bool MaybeIceRoleConflict(const SocketAddress& address, const StunMessage& request);

  // Lets connections send again after the socket was full.
  void OnReadyToSend();
  std::string ToString() const;

  CallbackList<Port*, const Candidate&> SignalCandidateReady;
  CallbackList<Port*> SignalPortComplete;
  CallbackList<Port*> SignalPortError;
  CallbackList<Port*, const IceCandidateErrorEvent&> SignalCandidateError;
  // (port, remote address, protocol, the Binding request, remote ufrag, port muxed)
  CallbackList<Port*, const SocketAddress&, ProtocolType, const StunMessage&, const std::string&,
               bool>
      SignalUnknownAddress;
  CallbackList<Port*> SignalRoleConflict;
  CallbackList<const SentPacketInfo&> SignalSentPacket;
  CallbackList<Port*> SignalDestroyed;

 protected:
  // Announces a candidate of this port; `is_final` marks the port complete.
  void AddAddress(const SocketAddress& address, const SocketAddress& base_address,
                  const SocketAddress& related_address, std::string_view protocol,
                  std::string_view relay_protocol, std::string_view tcptype,
                  IceCandidateType type, uint32_t type_preference, uint32_t relay_preference,
                  std::string_view url, bool is_final);
  void SendCandidateError(const IceCandidateErrorEvent& event);
  // Gathering ended without (more) candidates.
  void ReportPortError();
  void MarkComplete();
  // The local preference of this port's candidates before the relay preference is added.
  int LocalPreference(const SocketAddress& address) const;
  const scoped_refptr<PendingTaskSafetyFlag>& safety() const { return safety_.flag(); }
  // From now on connections are told apart by host name too; call before the first one exists.
  void KeyConnectionsByHostname();

 private:
  TaskQueueBase* thread_;
  PacketSocketFactory* factory_;
  const webrtc::Network* network_;
  IceCandidateType type_;
  uint16_t min_port_ = 0;
  uint16_t max_port_ = 0;
  bool shared_socket_ = false;
  std::string ice_username_fragment_;
  std::string password_;
  int component_ = 1;
  uint32_t generation_ = 0;
  std::string content_name_;
  IceRole ice_role_ = ICEROLE_UNKNOWN;
  uint64_t tiebreaker_ = 0;
  std::vector<Candidate> candidates_;
  ConnectionMap connections_;
  bool complete_ = false;
  ScopedTaskSafety safety_;
};

}  // namespace webrtc
