// A TCP host port (RFC 6544): a passive candidate that accepts connections, and outgoing
// connections to the peer's passive candidates. Packets are framed as RFC 4571.
#pragma once

#include <memory>
#include <vector>

#include "kit/p2p/connection.h"
#include "kit/p2p/port.h"

namespace webrtc {

class TCPConnection;

class TCPPort : public Port {
 public:
  static std::unique_ptr<TCPPort> Create(const PortParametersRef& args, uint16_t min_port,
                                         uint16_t max_port);
  ~TCPPort() override;

  bool SupportsProtocol(std::string_view protocol) const override;
  void PrepareAddress() override;
  Connection* CreateConnection(const Candidate& remote_candidate, CandidateOrigin origin) override;
  int SetOption(Socket::Option option, int value) override;
  int GetOption(Socket::Option option, int* value) override;
  int GetError() override { return error_; }
  ProtocolType GetProtocol() const override { return PROTO_TCP; }
  int SendTo(const void* data, size_t size, const SocketAddress& address,
             const PacketOptions& options, bool payload) override;

  // Makes an outgoing stream socket from this port's address.
  std::unique_ptr<AsyncPacketSocket> CreateClientSocket(const SocketAddress& remote);

 private:
  TCPPort(const PortParametersRef& args, std::unique_ptr<AsyncListenSocket> listener,
          uint16_t min_port, uint16_t max_port);
  void OnNewConnection(std::unique_ptr<AsyncPacketSocket> socket);
  // Hands an accepted socket to the connection made for its peer.
  std::unique_ptr<AsyncPacketSocket> TakeIncoming(const SocketAddress& remote);
  AsyncPacketSocket* FindSocket(const SocketAddress& remote);

  std::unique_ptr<AsyncListenSocket> listener_;
  std::vector<std::unique_ptr<AsyncPacketSocket>> incoming_;
  std::map<Socket::Option, int> options_;
  int error_ = 0;
};

class TCPConnection : public Connection {
 public:
  TCPConnection(TCPPort* port, const Candidate& remote_candidate,
                std::unique_ptr<AsyncPacketSocket> socket);
  ~TCPConnection() override;
  int Send(const void* data, size_t size, const PacketOptions& options) override;
  int GetError() override { return error_; }
  AsyncPacketSocket* socket() const { return socket_.get(); }

 private:
  void Attach();
  void OnClose(int error);

  std::unique_ptr<AsyncPacketSocket> socket_;
  int error_ = 0;
};

}  // namespace webrtc
