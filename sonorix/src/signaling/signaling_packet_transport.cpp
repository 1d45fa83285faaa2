/*
 * Bridges the SCTP stack and the host's emit callback: SendPacket copies each outgoing packet into
 * a binary and emits it, and receive_data hands an incoming one to the stack's packet listeners.
 */
#include "signaling/signaling_packet_transport.hpp"

#include <utility>

#include "kit/base/time_utils.h"

namespace sonorix::signaling {

SignalingPacketTransport::SignalingPacketTransport(EmitFunction onEmitData)
    : onEmitData(std::move(onEmitData)) {}

int SignalingPacketTransport::SendPacket(const char* data, size_t len,
                                         const webrtc::PacketOptions& options, int) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    if (onEmitData) onEmitData(bytes::binary(bytes, bytes + len));
    // Reported as sent at once, and with the full length, even when no callback is set, since no
    // socket below could refuse it.
    SignalSentPacket.Send(this, webrtc::SentPacketInfo(options.packet_id, webrtc::TimeMillis()));
    return static_cast<int>(len);
}

void SignalingPacketTransport::receive_data(const bytes::binary& data) {
    // The SCTP transport reads only what DTLS decrypted; here nothing is encrypted at all.
    NotifyPacketReceived(webrtc::ReceivedIpPacket(data, webrtc::SocketAddress(), std::nullopt,
                                                  webrtc::EcnMarking::kNotEct,
                                                  webrtc::ReceivedIpPacket::kDtlsDecrypted));
}

}  // namespace sonorix::signaling
