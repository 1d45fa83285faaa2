/*
 * Carries one packet per UDP datagram, with no framing or queue of its own. Sends go straight to
 * the socket and, if accepted, raise a sent-packet notice. A read event drains waiting datagrams
 * into one reused buffer, so a payload must be used or copied within the receive callback.
 */
#include "kit/net/async_udp_socket.h"

#include "kit/base/time_utils.h"

namespace webrtc {
namespace {
constexpr size_t kMaxDatagramSize = 64 * 1024;
// Datagrams read per readiness report before the thread runs other work.
constexpr int kMaxReadsPerEvent = 64;
}  // namespace

std::unique_ptr<AsyncUDPSocket> AsyncUDPSocket::Create(SocketFactory* factory,
                                                       const SocketAddress& bind_address) {
  std::unique_ptr<Socket> socket = factory->CreateSocket(bind_address.family(), SOCK_DGRAM);
  if (!socket || socket->Bind(bind_address) != 0) return nullptr;
  return std::make_unique<AsyncUDPSocket>(std::move(socket));
}

AsyncUDPSocket::AsyncUDPSocket(std::unique_ptr<Socket> socket)
    : socket_(std::move(socket)), buffer_(kMaxDatagramSize) {
  // Create binds before constructing, so this is the bound address.
  local_address_ = socket_->GetLocalAddress();
  socket_->SignalReadEvent.AddReceiver(this, [this](Socket*) { OnReadEvent(); });
  socket_->SignalWriteEvent.AddReceiver(this, [this](Socket*) { SignalReadyToSend.Send(this); });
}

AsyncUDPSocket::~AsyncUDPSocket() {
  socket_->SignalReadEvent.RemoveReceivers(this);
  socket_->SignalWriteEvent.RemoveReceivers(this);
}

int AsyncUDPSocket::Send(const void* data, size_t size, const PacketOptions& options) {
  return SendTo(data, size, socket_->GetRemoteAddress(), options);
}

int AsyncUDPSocket::SendTo(const void* data, size_t size, const SocketAddress& address,
                           const PacketOptions& options) {
  SentPacketInfo sent(options.packet_id, TimeMillis());
  sent.info = options.info_signaled_after_sent;
  // The value stays on the socket, so a later packet with DSCP_NO_CHANGE goes out with it too.
  if (options.dscp != DSCP_NO_CHANGE) socket_->SetOption(Socket::OPT_DSCP, options.dscp);
  const int rv = socket_->SendTo(data, size, address);
  // A failed send gives no notice; the caller learns of it from the negative return.
  if (rv >= 0) SignalSentPacket.Send(this, sent);
  return rv;
}

void AsyncUDPSocket::OnReadEvent() {
  for (int i = 0; i < kMaxReadsPerEvent; ++i) {
    SocketAddress from;
    int64_t timestamp_us = 0;
    const int n = socket_->RecvFrom(buffer_.data(), buffer_.size(), &from, &timestamp_us);
    // Only a negative result ends the loop: an empty datagram is valid and is delivered with an
    // empty payload.
    if (n < 0) return;
    NotifyPacketReceived(ReceivedIpPacket(
        std::span<const uint8_t>(buffer_.data(), static_cast<size_t>(n)), from,
        Timestamp::Micros(timestamp_us)));
  }
}

}  // namespace webrtc
