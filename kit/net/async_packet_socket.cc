/*
 * Holds one receive callback, which a later registration replaces, beside a list of close
 * receivers that are added and removed by tag. Derived sockets feed them through
 * NotifyPacketReceived and NotifyClosed.
 */
#include "kit/net/async_packet_socket.h"

#include <utility>

namespace webrtc {

void AsyncPacketSocket::RegisterReceivedPacketCallback(ReceivedPacketCallback callback) {
  received_packet_callback_ = std::move(callback);
}

void AsyncPacketSocket::DeregisterReceivedPacketCallback() { received_packet_callback_ = nullptr; }

void AsyncPacketSocket::SubscribeCloseEvent(const void* tag,
                                            std::function<void(AsyncPacketSocket*, int)> callback) {
  close_event_.AddReceiver(tag, std::move(callback));
}

void AsyncPacketSocket::UnsubscribeCloseEvent(const void* tag) { close_event_.RemoveReceivers(tag); }

void AsyncPacketSocket::NotifyPacketReceived(const ReceivedIpPacket& packet) {
  // With no callback registered the packet is dropped.
  if (received_packet_callback_) received_packet_callback_(this, packet);
}

}  // namespace webrtc
