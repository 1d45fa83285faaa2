/*
 * Gathers a UDP port's candidates and moves its packets. PrepareAddress announces the host
 * candidate, then sends a STUN Binding request to each configured server, looking up host names
 * first. However a server's attempt ends (answer, error, timeout or failed lookup), it passes
 * through ServerDone, and the port is complete once pending_servers_ is empty. STUN answers share
 * the socket with the peers' traffic, so OnReadPacket picks them out by transaction id and leaves
 * the rest to Port.
 */
#include "kit/p2p/udp_port.h"

#include "kit/base/logging.h"
#include "kit/p2p/connection.h"

namespace webrtc {
namespace {
// RFC 8445 gives STUN servers of candidates no error codes; these are the kit's own.
constexpr int kStunErrorTimeout = 701;
constexpr char kStunTimeoutText[] = "STUN binding request timed out.";
constexpr char kStunLookupText[] = "STUN host lookup received error.";
}  // namespace

std::unique_ptr<UDPPort> UDPPort::Create(const PortParametersRef& args,
                                         AsyncPacketSocket* shared_socket) {
  // The shared socket is already bound, so the port range passed on is just 0, 0.
  if (!shared_socket) return nullptr;
  return std::unique_ptr<UDPPort>(new UDPPort(args, shared_socket, nullptr, 0, 0));
}

std::unique_ptr<UDPPort> UDPPort::Create(const PortParametersRef& args, uint16_t min_port,
                                         uint16_t max_port) {
  std::unique_ptr<AsyncPacketSocket> socket = args.socket_factory->CreateUdpSocket(
      SocketAddress(args.network->GetBestIP(), 0), min_port, max_port);
  if (!socket) {
    RTC_LOG(LS_WARNING) << "UDP socket creation failed on " << args.network->ToString();
    return nullptr;
  }
  // Taken before the move: the order in which call arguments are evaluated is not fixed, so
  // socket.get() beside std::move(socket) could yield null.
  AsyncPacketSocket* raw = socket.get();
  return std::unique_ptr<UDPPort>(new UDPPort(args, raw, std::move(socket), min_port, max_port));
}

// Port is initialised before owned_socket_ takes the pointer, so the null test in its arguments
// still sees what the caller passed: true for a shared socket, false for an owned one.
UDPPort::UDPPort(const PortParametersRef& args, AsyncPacketSocket* socket,
                 std::unique_ptr<AsyncPacketSocket> owned_socket, uint16_t min_port,
                 uint16_t max_port)
    : Port(args, IceCandidateType::kHost, min_port, max_port, owned_socket == nullptr),
      socket_(socket),
      owned_socket_(std::move(owned_socket)),
      requests_(args.network_thread, [this](const StunBytes& bytes, StunRequest* request) {
        socket_->SendTo(bytes.data(), bytes.size(), request->destination, PacketOptions());
      }) {
  // Callbacks are hooked up for an owned socket only. On a shared socket, packets come in through
  // HandleIncomingPacket instead.
  if (owned_socket_) {
    owned_socket_->RegisterReceivedPacketCallback(
        [this](AsyncPacketSocket* s, const ReceivedIpPacket& p) { OnReadPacket(s, p); });
    owned_socket_->SignalReadyToSend.AddReceiver(this, [this](AsyncPacketSocket*) { OnReadyToSend(); });
    owned_socket_->SignalSentPacket.AddReceiver(
        this, [this](AsyncPacketSocket* s, const SentPacketInfo& sent) { OnSentPacket(s, sent); });
  }
}

UDPPort::~UDPPort() {
  // Connections reach the socket while they are destroyed; do it while it exists.
  DestroyAllConnections();
  // Requests still waiting hold callbacks that capture this.
  requests_.Clear();
}

bool UDPPort::SupportsProtocol(std::string_view protocol) const {
  return protocol == UDP_PROTOCOL_NAME;
}

void UDPPort::PrepareAddress() {
  const SocketAddress local = socket_->GetLocalAddress();
  ready_ = true;
  // Filled before the first request goes out, so a server that finishes early can't complete the
  // port while others have yet to be asked.
  pending_servers_ = server_addresses_;
  if (emit_host_candidate_) {
    AddAddress(local, local, SocketAddress(), UDP_PROTOCOL_NAME, "", "", IceCandidateType::kHost,
               ICE_TYPE_PREFERENCE_HOST, 0, "", pending_servers_.empty());
  }
  // The loop walks a copy, so a set_server_addresses call made while it runs can't invalidate its
  // iterator.
  const std::set<SocketAddress> servers = server_addresses_;
  for (const SocketAddress& server : servers) {
    if (server.IsUnresolvedIP()) {
      ResolveStunAddress(server);
    } else {
      SendStunBindingRequest(server, server);
    }
  }
  // Completes at once when no servers are configured, as no ServerDone call would follow.
  MaybeComplete();
}

void UDPPort::ResolveStunAddress(const SocketAddress& server) {
  auto resolver = socket_factory()->CreateAsyncDnsResolver();
  AsyncDnsResolverInterface* raw = resolver.get();
  // The map owns the resolver, which keeps the raw pointer used by the callback valid after this
  // method returns.
  resolvers_[server] = std::move(resolver);
  raw->Start(server, [this, server, raw] {
    SocketAddress resolved;
    // The lookup asks for an address of the network's own family, or IPv4 when the port has no
    // network.
    const int family = Network() ? Network()->family() : AF_INET;
    if (raw->result().GetError() != 0 || !raw->result().GetResolvedAddress(family, &resolved)) {
      // A failed lookup shares code 701 with a timeout; only the text tells them apart.
      OnStunBindingFailed(server, kStunErrorTimeout, kStunLookupText);
      return;
    }
    SendStunBindingRequest(server, resolved);
  });
}

// The callbacks capture the server as configured, not the resolved destination, because
// pending_servers_ is keyed by it. With the resolved address, ServerDone would erase nothing and
// the port would never complete.
void UDPPort::SendStunBindingRequest(const SocketAddress& server,
                                     const SocketAddress& destination) {
  StunMessage message(STUN_BINDING_REQUEST);
  auto request = std::make_unique<StunRequest>(std::move(message), "", false);
  request->destination = destination;
  request->on_response = [this, server](StunRequest*, const StunMessage& response) {
    OnStunBindingResponse(server, response);
  };
  request->on_error_response = [this, server](StunRequest*, const StunMessage& response) {
    const auto error = response.GetErrorCode();
    // An error response without an error code attribute is reported as code 0 with no text.
    OnStunBindingFailed(server, error ? error->first : 0, error ? error->second : "");
  };
  request->on_timeout = [this, server](StunRequest*) {
    OnStunBindingFailed(server, kStunErrorTimeout, kStunTimeoutText);
  };
  requests_.Send(std::move(request));
}

// Prefers XOR-MAPPED-ADDRESS and falls back to the plain attribute. An answer with neither adds no
// candidate and raises no error, but still counts the server as done.
void UDPPort::OnStunBindingResponse(const SocketAddress& server, const StunMessage& response) {
  std::optional<SocketAddress> mapped = response.GetAddress(STUN_ATTR_XOR_MAPPED_ADDRESS);
  if (!mapped) mapped = response.GetAddress(STUN_ATTR_MAPPED_ADDRESS);
  const SocketAddress local = socket_->GetLocalAddress();
  // A mapped address equal to the local one means no NAT in between, so a reflexive candidate
  // would only repeat the host address. Both parts must match: local port 5000 seen as 6000 on the
  // same IP still gives a candidate.
  if (mapped && !(mapped->ipaddr() == local.ipaddr() && mapped->port() == local.port())) {
    AddAddress(*mapped, local, local, UDP_PROTOCOL_NAME, "", "", IceCandidateType::kSrflx,
               ICE_TYPE_PREFERENCE_SRFLX, 0, "stun:" + server.ToString(), false);
  }
  ServerDone(server);
}

// Reports the failure, then counts the server as done, so one that never answers can't hold up the
// port for good.
void UDPPort::OnStunBindingFailed(const SocketAddress& server, int code, std::string_view reason) {
  RTC_LOG(LS_WARNING) << ToString() << ": STUN request to " << server.ToString()
                      << " failed: " << code;
  const SocketAddress local = socket_->GetLocalAddress();
  SendCandidateError(IceCandidateErrorEvent(local.HostAsURIString(), local.port(),
                                            "stun:" + server.ToString(), code, reason));
  ServerDone(server);
}

void UDPPort::ServerDone(const SocketAddress& server) {
  pending_servers_.erase(server);
  MaybeComplete();
}

void UDPPort::MaybeComplete() {
  if (ready_ && pending_servers_.empty()) MarkComplete();
}

// Returns null for a protocol other than UDP, before the port has a candidate of its own, or when
// the remote address is of another IP family than the socket.
Connection* UDPPort::CreateConnection(const Candidate& remote_candidate, CandidateOrigin) {
  if (!SupportsProtocol(remote_candidate.protocol())) return nullptr;
  if (Candidates().empty()) return nullptr;
  if (remote_candidate.address().family() != socket_->GetLocalAddress().family()) return nullptr;
  return AddOrReplaceConnection(std::make_unique<ProxyConnection>(this, 0, remote_candidate));
}

int UDPPort::SetOption(Socket::Option option, int value) {
  return socket_->SetOption(option, value);
}

int UDPPort::GetOption(Socket::Option option, int* value) {
  return socket_->GetOption(option, value);
}

int UDPPort::SendTo(const void* data, size_t size, const SocketAddress& address,
                    const PacketOptions& options, bool) {
  const int sent = socket_->SendTo(data, size, address, options);
  // Holds the last failure: a later successful send doesn't reset it, so GetError means something
  // only after a negative result.
  if (sent < 0) error_ = socket_->GetError();
  return sent;
}

bool UDPPort::CanHandleIncomingPacketsFrom(const SocketAddress&) const { return true; }

bool UDPPort::HandleIncomingPacket(AsyncPacketSocket* socket, const ReceivedIpPacket& packet) {
  OnReadPacket(socket, packet);
  return true;
}

void UDPPort::OnReadPacket(AsyncPacketSocket*, const ReceivedIpPacket& packet) {
  const uint8_t* data = packet.payload().data();
  const size_t size = packet.payload().size();
  // With no request outstanding, the parse is skipped and media goes straight on. A STUN message
  // that fails to parse or has an unknown transaction id, such as a peer's connectivity check,
  // also goes to Port.
  if (!requests_.empty() && IsStunMessage(data, size)) {
    if (std::optional<StunMessage> message = StunMessage::Parse(data, size);
        message && requests_.HasRequest(message->transaction_id())) {
      requests_.CheckResponse(*message);
      return;
    }
  }
  Port::OnReadPacket(packet, PROTO_UDP);
}

}  // namespace webrtc
