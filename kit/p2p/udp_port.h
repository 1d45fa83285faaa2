// A UDP host port, which also asks STUN servers for its server-reflexive address.
#pragma once

#include <map>
#include <memory>
#include <set>

#include "kit/p2p/port.h"
#include "kit/p2p/stun_request.h"

namespace webrtc {

class UDPPort : public Port {
 public:
  // Over a socket shared with other ports of the allocator (not owned).
  static std::unique_ptr<UDPPort> Create(const PortParametersRef& args,
                                         AsyncPacketSocket* shared_socket);
  // Over its own socket bound on the network's address within [min_port, max_port].
  static std::unique_ptr<UDPPort> Create(const PortParametersRef& args, uint16_t min_port,
                                         uint16_t max_port);
  ~UDPPort() override;

  void set_server_addresses(const std::set<SocketAddress>& stun_servers) {
    server_addresses_ = stun_servers;
  }
  // Whether the host candidate is announced (false when the allocator's filter hides it).
  void set_emit_host_candidate(bool emit) { emit_host_candidate_ = emit; }
  SocketAddress GetLocalAddress() const { return socket_->GetLocalAddress(); }
  AsyncPacketSocket* socket() const { return socket_; }

  bool SupportsProtocol(std::string_view protocol) const override;
  void PrepareAddress() override;
  Connection* CreateConnection(const Candidate& remote_candidate, CandidateOrigin origin) override;
  int SetOption(Socket::Option option, int value) override;
  int GetOption(Socket::Option option, int* value) override;
  int GetError() override { return error_; }
  ProtocolType GetProtocol() const override { return PROTO_UDP; }
  int SendTo(const void* data, size_t size, const SocketAddress& address,
             const PacketOptions& options, bool payload) override;
  bool HandleIncomingPacket(AsyncPacketSocket* socket, const ReceivedIpPacket& packet) override;
  bool CanHandleIncomingPacketsFrom(const SocketAddress& remote) const override;

 private:
  UDPPort(const PortParametersRef& args, AsyncPacketSocket* socket,
          std::unique_ptr<AsyncPacketSocket> owned_socket, uint16_t min_port, uint16_t max_port);

  void OnReadPacket(AsyncPacketSocket* socket, const ReceivedIpPacket& packet);
  // `server` names the server as configured; `destination` is its resolved address.
  void SendStunBindingRequest(const SocketAddress& server, const SocketAddress& destination);
  void ResolveStunAddress(const SocketAddress& server);
  void OnStunBindingResponse(const SocketAddress& server, const StunMessage& response);
  void OnStunBindingFailed(const SocketAddress& server, int code, std::string_view reason);
  void ServerDone(const SocketAddress& server);
  void MaybeComplete();

  AsyncPacketSocket* socket_;
  std::unique_ptr<AsyncPacketSocket> owned_socket_;
  std::set<SocketAddress> server_addresses_;
  std::set<SocketAddress> pending_servers_;
  std::map<SocketAddress, std::unique_ptr<AsyncDnsResolverInterface>> resolvers_;
  StunRequestManager requests_;
  bool emit_host_candidate_ = true;
  bool ready_ = false;
  int error_ = 0;
};

}  // namespace webrtc
