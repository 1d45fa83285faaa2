// Packet sockets over TCP: a base that buffers the stream both ways, and the framings ICE uses
// (RFC 4571 two-byte lengths; STUN/TURN messages and channel data, which carry their own
// lengths).
#pragma once

#include <memory>
#include <vector>

#include "kit/net/async_packet_socket.h"
#include "kit/net/socket_factory.h"

namespace webrtc {

class AsyncTCPSocketBase : public AsyncPacketSocket {
 public:
  AsyncTCPSocketBase(std::unique_ptr<Socket> socket, size_t max_packet_size);
  ~AsyncTCPSocketBase() override;

  // Frames and sends one packet.
  int Send(const void* data, size_t size, const PacketOptions& options) override = 0;
  // Takes complete packets from the start of `data` (delivering each with
  // NotifyPacketReceived); returns the bytes consumed. The rest stays buffered.
  virtual size_t ProcessInput(const uint8_t* data, size_t size) = 0;

  SocketAddress GetLocalAddress() const override { return socket_->GetLocalAddress(); }
  SocketAddress GetRemoteAddress() const override { return socket_->GetRemoteAddress(); }
  // Only to the connected peer.
  int SendTo(const void* data, size_t size, const SocketAddress& address,
             const PacketOptions& options) override;
  int Close() override;
  State GetState() const override;
  int GetOption(Socket::Option option, int* value) override {
    return socket_->GetOption(option, value);
  }
  int SetOption(Socket::Option option, int value) override {
    return socket_->SetOption(option, value);
  }
  int GetError() const override { return socket_->GetError(); }
  void SetError(int error) override { socket_->SetError(error); }

 protected:
  // Appends to the output buffer; false (nothing appended) when it would grow past its limit.
  bool AppendToOutBuffer(const void* data, size_t size);
  // Writes what the socket takes; returns the bytes written, or <= 0 on error or when nothing
  // could be written.
  int FlushOutBuffer();
  void ClearOutBuffer() { outbuf_.clear(); }
  size_t OutBufferSize() const { return outbuf_.size(); }
  size_t max_packet_size() const { return max_packet_size_; }

 private:
  void OnReadEvent();
  void OnWriteEvent();

  std::unique_ptr<Socket> socket_;
  size_t max_packet_size_;
  std::vector<uint8_t> inbuf_;
  std::vector<uint8_t> outbuf_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// RFC 4571: each packet is preceded by its length as a 16-bit big-endian number.
class AsyncTCPSocket : public AsyncTCPSocketBase {
 public:
  // Binds to `bind_address` and connects to `remote`; null on failure.
  static std::unique_ptr<AsyncTCPSocket> Create(SocketFactory* factory,
                                                const SocketAddress& bind_address,
                                                const SocketAddress& remote);
  explicit AsyncTCPSocket(std::unique_ptr<Socket> socket);
  int Send(const void* data, size_t size, const PacketOptions& options) override;
  size_t ProcessInput(const uint8_t* data, size_t size) override;
};

// STUN messages and TURN channel data back to back; each gives its own length, and channel
// data is padded to a multiple of four bytes on a stream.
class AsyncStunTCPSocket : public AsyncTCPSocketBase {
 public:
  static std::unique_ptr<AsyncStunTCPSocket> Create(SocketFactory* factory,
                                                    const SocketAddress& bind_address,
                                                    const SocketAddress& remote);
  explicit AsyncStunTCPSocket(std::unique_ptr<Socket> socket);
  int Send(const void* data, size_t size, const PacketOptions& options) override;
  size_t ProcessInput(const uint8_t* data, size_t size) override;
};

// Accepts TCP connections and wraps each in an AsyncTCPSocket.
class AsyncTcpListenSocket : public AsyncListenSocket {
 public:
  explicit AsyncTcpListenSocket(std::unique_ptr<Socket> socket);
  ~AsyncTcpListenSocket() override;
  SocketAddress GetLocalAddress() const override { return socket_->GetLocalAddress(); }

 private:
  void OnReadEvent();
  std::unique_ptr<Socket> socket_;
};

}  // namespace webrtc
