/*
 * Turns a TCP byte stream into packets and back. Outgoing packets are framed by the derived
 * class's Send, queued in outbuf_ and written as far as the socket accepts; the write event sends
 * the rest. Incoming bytes gather in inbuf_, where the derived class's ProcessInput delivers each
 * complete packet and reports how much it used, so a partial packet waits for the next read. A
 * listening socket wraps each accepted connection in the two-byte length framing.
 */
#include "kit/net/async_tcp_socket.h"

#include <cerrno>
#include <cstring>

#include "kit/base/time_utils.h"

namespace webrtc {
namespace {

// One more than a 16-bit length can express, so Send refuses this size itself and 65535 is the
// largest payload.
constexpr size_t kRfc4571MaxPacketSize = 64 * 1024;
constexpr size_t kRfc4571HeaderSize = 2;
constexpr size_t kStunHeaderBytes = 20;
constexpr size_t kChannelDataHeaderSize = 4;
constexpr size_t kMaxStunTcpPacketSize = 64 * 1024 + kStunHeaderBytes;
// Room for more than one packet in flight before a send must wait.
constexpr size_t kMaxOutBufferPackets = 4;
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kListenBacklog = 5;

// High byte first: 0x01 0x2C gives 1 * 256 + 44 = 300.
size_t ReadU16(const uint8_t* p) { return (size_t{p[0]} << 8) | p[1]; }

SentPacketInfo SentFor(const PacketOptions& options) {
  SentPacketInfo sent(options.packet_id, TimeMillis());
  sent.info = options.info_signaled_after_sent;
  return sent;
}

std::unique_ptr<Socket> ConnectedStream(SocketFactory* factory, const SocketAddress& bind_address,
                                        const SocketAddress& remote) {
  std::unique_ptr<Socket> socket = factory->CreateSocket(remote.family(), SOCK_STREAM);
  if (!socket) return nullptr;
  // A nil bind address skips Bind and leaves the choice of local address to the system.
  if (!bind_address.IsNil() && socket->Bind(bind_address) != 0) return nullptr;
  if (socket->Connect(remote) != 0) return nullptr;
  return socket;
}

}  // namespace

AsyncTCPSocketBase::AsyncTCPSocketBase(std::unique_ptr<Socket> socket, size_t max_packet_size)
    : socket_(std::move(socket)), max_packet_size_(max_packet_size) {
  socket_->SignalReadEvent.AddReceiver(this, [this](Socket*) { OnReadEvent(); });
  socket_->SignalWriteEvent.AddReceiver(this, [this](Socket*) { OnWriteEvent(); });
  socket_->SignalConnectEvent.AddReceiver(this, [this](Socket*) {
    // The copied pointer keeps the flag readable even if a connect receiver destroys this socket;
    // outbuf_ may only be touched while it is still true.
    const std::shared_ptr<bool> alive = alive_;
    SignalConnect.Send(this);
    // Packets sent while connecting were only queued, so they are written now.
    if (*alive && !outbuf_.empty()) FlushOutBuffer();
  });
  socket_->SignalCloseEvent.AddReceiver(this, [this](Socket*, int error) { NotifyClosed(error); });
}

// The receivers capture `this`, so they are removed before the members go away.
AsyncTCPSocketBase::~AsyncTCPSocketBase() {
  *alive_ = false;
  socket_->SignalReadEvent.RemoveReceivers(this);
  socket_->SignalWriteEvent.RemoveReceivers(this);
  socket_->SignalConnectEvent.RemoveReceivers(this);
  socket_->SignalCloseEvent.RemoveReceivers(this);
}

int AsyncTCPSocketBase::SendTo(const void* data, size_t size, const SocketAddress& address,
                               const PacketOptions& options) {
  // A stream has a single peer; any other destination fails with ENOTCONN instead of reaching the
  // wrong host.
  if (address != GetRemoteAddress()) {
    SetError(ENOTCONN);
    return -1;
  }
  return Send(data, size, options);
}

int AsyncTCPSocketBase::Close() { return socket_->Close(); }

AsyncPacketSocket::State AsyncTCPSocketBase::GetState() const {
  switch (socket_->GetState()) {
    case Socket::CS_CONNECTING:
      return STATE_CONNECTING;
    case Socket::CS_CONNECTED:
      return STATE_CONNECTED;
    case Socket::CS_CLOSED:
      break;
  }
  return STATE_CLOSED;
}

bool AsyncTCPSocketBase::AppendToOutBuffer(const void* data, size_t size) {
  // The whole frame is refused rather than cut, since a partial frame would break the peer's
  // parsing. With a 65536-byte maximum the queue holds up to 262144 bytes.
  if (outbuf_.size() + size > max_packet_size_ * kMaxOutBufferPackets) return false;
  const auto* p = static_cast<const uint8_t*>(data);
  outbuf_.insert(outbuf_.end(), p, p + size);
  return true;
}

int AsyncTCPSocketBase::FlushOutBuffer() {
  if (outbuf_.empty()) return 0;
  // Before the connection is up this counts as nothing written, not as an error, so Send succeeds
  // and the bytes stay queued.
  if (socket_->GetState() != Socket::CS_CONNECTED) return 0;
  const int n = socket_->Send(outbuf_.data(), outbuf_.size());
  if (n <= 0) {
    // A full socket buffer keeps the bytes for the write event; other errors lose them.
    return socket_->IsBlocking() ? 0 : n;
  }
  // The socket may take only part of the queue; the remainder moves to the front and keeps its
  // order.
  outbuf_.erase(outbuf_.begin(), outbuf_.begin() + n);
  return n;
}

void AsyncTCPSocketBase::OnReadEvent() {
  const std::shared_ptr<bool> alive = alive_;
  const size_t limit = max_packet_size_ + kReadChunk;
  const size_t old_size = inbuf_.size();
  if (old_size >= limit) {
    // A packet larger than the maximum can never complete: drop the connection.
    SetError(EMSGSIZE);
    socket_->Close();
    NotifyClosed(EMSGSIZE);
    return;
  }
  // Grown to the limit so that Recv can write straight behind the leftover bytes, then cut back to
  // what really arrived.
  inbuf_.resize(limit);
  int64_t timestamp_us = 0;
  const int n = socket_->Recv(inbuf_.data() + old_size, limit - old_size, &timestamp_us);
  if (n <= 0) {
    // Removes the unused space again, or its zero bytes would later be parsed as stream data.
    inbuf_.resize(old_size);
    // Zero means the peer ended the stream, reported as error 0. A negative result closes the
    // connection unless the socket merely had nothing to read.
    if (n == 0) {
      NotifyClosed(0);
    } else if (!socket_->IsBlocking()) {
      // Fetched before Close so that closing cannot alter the error passed on.
      const int error = socket_->GetError();
      socket_->Close();
      NotifyClosed(error);
    }
    return;
  }
  inbuf_.resize(old_size + static_cast<size_t>(n));
  const size_t consumed = ProcessInput(inbuf_.data(), inbuf_.size());
  if (!*alive) return;
  inbuf_.erase(inbuf_.begin(), inbuf_.begin() + static_cast<ptrdiff_t>(consumed));
}

void AsyncTCPSocketBase::OnWriteEvent() {
  if (!outbuf_.empty()) FlushOutBuffer();
  // Announced only when the queue is empty; after a partial flush the next write event tries
  // again.
  if (outbuf_.empty()) SignalReadyToSend.Send(this);
}

std::unique_ptr<AsyncTCPSocket> AsyncTCPSocket::Create(SocketFactory* factory,
                                                       const SocketAddress& bind_address,
                                                       const SocketAddress& remote) {
  std::unique_ptr<Socket> socket = ConnectedStream(factory, bind_address, remote);
  if (!socket) return nullptr;
  return std::make_unique<AsyncTCPSocket>(std::move(socket));
}

AsyncTCPSocket::AsyncTCPSocket(std::unique_ptr<Socket> socket)
    : AsyncTCPSocketBase(std::move(socket), kRfc4571MaxPacketSize) {}

int AsyncTCPSocket::Send(const void* data, size_t size, const PacketOptions& options) {
  if (size >= kRfc4571MaxPacketSize) {
    SetError(EMSGSIZE);
    return -1;
  }
  // The length goes first, high byte first: 300 bytes are preceded by 0x01 0x2C, making a frame of
  // 302.
  std::vector<uint8_t> frame{static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)};
  const auto* p = static_cast<const uint8_t*>(data);
  frame.insert(frame.end(), p, p + size);
  if (!AppendToOutBuffer(frame.data(), frame.size())) {
    SetError(EWOULDBLOCK);
    return -1;
  }
  if (FlushOutBuffer() < 0) {
    ClearOutBuffer();
    return -1;
  }
  // Also sent when part or all of the frame is still queued, so the time is that of acceptance,
  // not of leaving the host.
  SignalSentPacket.Send(this, SentFor(options));
  return static_cast<int>(size);
}

size_t AsyncTCPSocket::ProcessInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  const SocketAddress remote = GetRemoteAddress();
  while (size - pos >= kRfc4571HeaderSize) {
    const size_t length = ReadU16(data + pos);
    // The header is not consumed either: with a length of 300 and only 200 payload bytes present,
    // pos stays at the header and the frame is read again when more has arrived.
    if (size - pos - kRfc4571HeaderSize < length) break;
    NotifyPacketReceived(ReceivedIpPacket(
        std::span<const uint8_t>(data + pos + kRfc4571HeaderSize, length), remote,
        Timestamp::Micros(TimeMicros())));
    pos += kRfc4571HeaderSize + length;
  }
  return pos;
}

std::unique_ptr<AsyncStunTCPSocket> AsyncStunTCPSocket::Create(SocketFactory* factory,
                                                               const SocketAddress& bind_address,
                                                               const SocketAddress& remote) {
  std::unique_ptr<Socket> socket = ConnectedStream(factory, bind_address, remote);
  if (!socket) return nullptr;
  return std::make_unique<AsyncStunTCPSocket>(std::move(socket));
}

AsyncStunTCPSocket::AsyncStunTCPSocket(std::unique_ptr<Socket> socket)
    : AsyncTCPSocketBase(std::move(socket), kMaxStunTcpPacketSize) {}

int AsyncStunTCPSocket::Send(const void* data, size_t size, const PacketOptions& options) {
  // Four bytes is the shortest input that can hold the type or channel number and the length.
  if (size > kMaxStunTcpPacketSize || size < kChannelDataHeaderSize) {
    SetError(EMSGSIZE);
    return -1;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  std::vector<uint8_t> frame(p, p + size);
  // Rounds up to a multiple of four with zeros: 9 bytes become 12, while 20 stay 20. The return
  // value still counts the caller's bytes, without padding.
  frame.resize((size + 3) & ~size_t{3}, 0);
  if (!AppendToOutBuffer(frame.data(), frame.size())) {
    SetError(EWOULDBLOCK);
    return -1;
  }
  if (FlushOutBuffer() < 0) {
    ClearOutBuffer();
    return -1;
  }
  SignalSentPacket.Send(this, SentFor(options));
  return static_cast<int>(size);
}

size_t AsyncStunTCPSocket::ProcessInput(const uint8_t* data, size_t size) {
  size_t pos = 0;
  const SocketAddress remote = GetRemoteAddress();
  while (size - pos >= kChannelDataHeaderSize) {
    const uint8_t* p = data + pos;
    // The top two bits of the first byte are zero in a STUN message and not in channel data. Both
    // keep their length in bytes 2 and 3, but it excludes a 20-byte header in one and a 4-byte
    // header in the other.
    const bool is_stun = (p[0] & 0xC0) == 0;
    const size_t length = ReadU16(p + 2);
    const size_t packet = is_stun ? kStunHeaderBytes + length : kChannelDataHeaderSize + length;
    // Channel data of length 5 is a 9-byte packet taking 12 bytes of stream. It waits until all 12
    // are there, is delivered as 9, and pos moves by 12 to stay aligned with the next header.
    const size_t padded = is_stun ? packet : (packet + 3) & ~size_t{3};
    if (size - pos < padded) break;
    NotifyPacketReceived(ReceivedIpPacket(std::span<const uint8_t>(p, packet), remote,
                                          Timestamp::Micros(TimeMicros())));
    pos += padded;
  }
  return pos;
}

AsyncTcpListenSocket::AsyncTcpListenSocket(std::unique_ptr<Socket> socket)
    : socket_(std::move(socket)) {
  socket_->Listen(kListenBacklog);
  socket_->SignalReadEvent.AddReceiver(this, [this](Socket*) { OnReadEvent(); });
}

AsyncTcpListenSocket::~AsyncTcpListenSocket() { socket_->SignalReadEvent.RemoveReceivers(this); }

// On a listening socket, readable means a connection is waiting; one is accepted per event.
// Without a handler the accepted socket is destroyed on return.
void AsyncTcpListenSocket::OnReadEvent() {
  SocketAddress address;
  std::unique_ptr<Socket> accepted = socket_->Accept(&address);
  if (!accepted) return;
  if (on_new_connection) {
    on_new_connection(this, std::make_unique<AsyncTCPSocket>(std::move(accepted)));
  }
}

}  // namespace webrtc
