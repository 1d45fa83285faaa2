/*
 * Offers a passive TCP host candidate on a listening socket and runs ICE connections over TCP
 * sockets. Accepted sockets wait in incoming_, passing their packets to the port, until
 * CreateConnection claims one by its remote address; for other candidates it opens a client socket
 * itself. From then on the TCPConnection owns the socket and handles its events.
 */
#include "kit/p2p/tcp_port.h"

#include <cerrno>

#include "kit/base/logging.h"

namespace webrtc {
namespace {
// RFC 6544 4.5: an active candidate is announced with the discard port.
constexpr int kDiscardPort = 9;
}  // namespace

// Returns null when no listening socket can be opened, so a constructed port has a listener and
// the other methods use it without a check.
std::unique_ptr<TCPPort> TCPPort::Create(const PortParametersRef& args, uint16_t min_port,
                                         uint16_t max_port) {
  std::unique_ptr<AsyncListenSocket> listener = args.socket_factory->CreateServerTcpSocket(
      SocketAddress(args.network->GetBestIP(), 0), min_port, max_port, 0);
  if (!listener) {
    RTC_LOG(LS_WARNING) << "TCP server socket creation failed on " << args.network->ToString();
    return nullptr;
  }
  return std::unique_ptr<TCPPort>(new TCPPort(args, std::move(listener), min_port, max_port));
}

TCPPort::TCPPort(const PortParametersRef& args, std::unique_ptr<AsyncListenSocket> listener,
                 uint16_t min_port, uint16_t max_port)
    : Port(args, IceCandidateType::kHost, min_port, max_port), listener_(std::move(listener)) {
  listener_->on_new_connection = [this](AsyncListenSocket*,
                                        std::unique_ptr<AsyncPacketSocket> socket) {
    OnNewConnection(std::move(socket));
  };
}

TCPPort::~TCPPort() { DestroyAllConnections(); }

bool TCPPort::SupportsProtocol(std::string_view protocol) const {
  return protocol == TCP_PROTOCOL_NAME;
}

void TCPPort::PrepareAddress() {
  // Asked from the listener because the socket was requested with port 0 and a range, so the real
  // port is known only from the socket.
  const SocketAddress local = listener_->GetLocalAddress();
  AddAddress(local, local, SocketAddress(), TCP_PROTOCOL_NAME, "", TCPTYPE_PASSIVE_STR,
             IceCandidateType::kHost, ICE_TYPE_PREFERENCE_HOST_TCP, 0, "", true);
}

void TCPPort::OnNewConnection(std::unique_ptr<AsyncPacketSocket> socket) {
  AsyncPacketSocket* raw = socket.get();
  for (const auto& [option, value] : options_) raw->SetOption(option, value);
  // Until a connection takes it over, what arrives is for the unknown-address handling.
  raw->RegisterReceivedPacketCallback([this](AsyncPacketSocket*, const ReceivedIpPacket& p) {
    OnReadPacket(p, PROTO_TCP);
  });
  raw->SubscribeCloseEvent(this, [this](AsyncPacketSocket* s, int) {
    // Destroyed later: the socket is still running its own close handling.
    thread()->PostTask(SafeTask(safety(), [this, s] {
      // Compares the pointer without dereferencing it, since the socket may have left incoming_ by
      // the time the task runs.
      std::erase_if(incoming_, [s](const auto& p) { return p.get() == s; });
    }));
  });
  incoming_.push_back(std::move(socket));
}

std::unique_ptr<AsyncPacketSocket> TCPPort::TakeIncoming(const SocketAddress& remote) {
  for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
    if ((*it)->GetRemoteAddress() == remote) {
      std::unique_ptr<AsyncPacketSocket> socket = std::move(*it);
      incoming_.erase(it);
      // Without this a later close would still run the port's handler for a socket that now
      // belongs to a connection.
      socket->UnsubscribeCloseEvent(this);
      return socket;
    }
  }
  return nullptr;
}

// Searches connections first, then waiting sockets, so a peer can be answered before it has a
// connection. The cast below holds because CreateConnection adds nothing but TCPConnection
// objects.
AsyncPacketSocket* TCPPort::FindSocket(const SocketAddress& remote) {
  for (const auto& [address, connection] : connections()) {
    if (address == remote) return static_cast<TCPConnection*>(connection.get())->socket();
  }
  for (const auto& s : incoming_) {
    if (s->GetRemoteAddress() == remote) return s.get();
  }
  return nullptr;
}

std::unique_ptr<AsyncPacketSocket> TCPPort::CreateClientSocket(const SocketAddress& remote) {
  PacketSocketTcpOptions tcp_options;
  std::unique_ptr<AsyncPacketSocket> socket = socket_factory()->CreateClientTcpSocket(
      SocketAddress(Network()->GetBestIP(), 0), remote, tcp_options);
  if (socket) {
    for (const auto& [option, value] : options_) socket->SetOption(option, value);
  }
  return socket;
}

Connection* TCPPort::CreateConnection(const Candidate& remote_candidate, CandidateOrigin origin) {
  if (!SupportsProtocol(remote_candidate.protocol()) || Candidates().empty()) return nullptr;
  if (remote_candidate.address().family() != listener_->GetLocalAddress().family()) return nullptr;
  // An active peer connects to us; we can only answer on the socket it opened.
  std::unique_ptr<AsyncPacketSocket> socket;
  // With ORIGIN_MESSAGE the peer has already connected, so its socket is claimed by exact address
  // and port, and the result is null if it is no longer waiting. Other candidates are dialled
  // unless they are active or use the discard port, where no listener is to be expected.
  if (origin == CandidateOrigin::ORIGIN_MESSAGE) {
    socket = TakeIncoming(remote_candidate.address());
  } else if (remote_candidate.tcptype() == TCPTYPE_ACTIVE_STR ||
             remote_candidate.address().port() == kDiscardPort) {
    return nullptr;
  } else {
    socket = CreateClientSocket(remote_candidate.address());
  }
  if (!socket) return nullptr;
  return AddOrReplaceConnection(
      std::make_unique<TCPConnection>(this, remote_candidate, std::move(socket)));
}

// Stored for sockets accepted or opened later, and applied at once to those still waiting.
int TCPPort::SetOption(Socket::Option option, int value) {
  options_[option] = value;
  for (const auto& s : incoming_) s->SetOption(option, value);
  return 0;
}

// Reads back the value given to SetOption without asking a socket; an option never set gives -1
// and leaves the output unchanged.
int TCPPort::GetOption(Socket::Option option, int* value) {
  auto it = options_.find(option);
  if (it == options_.end()) return -1;
  *value = it->second;
  return 0;
}

// Sends by address over a socket that already exists and never opens one: an unknown peer gives -1
// with ENOTCONN in error_.
int TCPPort::SendTo(const void* data, size_t size, const SocketAddress& address,
                    const PacketOptions& options, bool) {
  AsyncPacketSocket* socket = FindSocket(address);
  if (!socket) {
    error_ = ENOTCONN;
    return -1;
  }
  const int sent = socket->Send(data, size, options);
  if (sent < 0) error_ = socket->GetError();
  return sent;
}

TCPConnection::TCPConnection(TCPPort* port, const Candidate& remote_candidate,
                             std::unique_ptr<AsyncPacketSocket> socket)
    : Connection(port, remote_candidate), socket_(std::move(socket)) {
  Attach();
}

TCPConnection::~TCPConnection() {
  // The handlers capture this, so they are removed before the object goes; socket_ itself is
  // destroyed only after this body has run.
  socket_->SignalConnect.RemoveReceivers(this);
  socket_->SignalReadyToSend.RemoveReceivers(this);
  socket_->UnsubscribeCloseEvent(this);
  socket_->DeregisterReceivedPacketCallback();
}

void TCPConnection::Attach() {
  // Read from the socket because an accepted one may have connected before these handlers exist; a
  // dialled one can report it later through SignalConnect.
  set_connected(socket_->GetState() == AsyncPacketSocket::STATE_CONNECTED);
  socket_->RegisterReceivedPacketCallback(
      [this](AsyncPacketSocket*, const ReceivedIpPacket& packet) { OnReadPacket(packet); });
  socket_->SignalConnect.AddReceiver(this, [this](AsyncPacketSocket*) { set_connected(true); });
  socket_->SignalReadyToSend.AddReceiver(this, [this](AsyncPacketSocket*) { OnReadyToSend(); });
  socket_->SubscribeCloseEvent(this, [this](AsyncPacketSocket*, int error) { OnClose(error); });
}

void TCPConnection::OnClose(int error) {
  RTC_LOG(LS_INFO) << ToString() << ": TCP connection closed (" << error << ")";
  // Cleared first, so a Send from now on fails with ENOTCONN instead of reaching the closed
  // socket.
  set_connected(false);
  FailAndPrune();
}

int TCPConnection::Send(const void* data, size_t size, const PacketOptions& options) {
  if (!connected()) {
    error_ = ENOTCONN;
    return -1;
  }
  const int sent = socket_->Send(data, size, options);
  if (sent < 0) error_ = socket_->GetError();
  return sent;
}

}  // namespace webrtc
