/*
 * Moves packets between one or two packet transports and the subscribers above them. Attach hooks
 * a transport's events to this object; received packets are sorted by content in OnReadPacket,
 * then pass through virtual handlers to the demuxer or the RTCP callbacks. Outgoing packets choose
 * their transport in SendPacket. Changes of transport, and transport state events, end in
 * MaybeUpdateWritableState, which compares fresh values with cached ones and notifies on a
 * difference.
 */
#include "kit/dtls/rtp_transport.h"

#include "kit/base/logging.h"
#include "kit/rtp/rtp_utils.h"

namespace webrtc {

RtpTransport::RtpTransport(bool rtcp_mux_enabled, const FieldTrialsView&)
    : rtcp_mux_enabled_(rtcp_mux_enabled) {}

// Detaching removes the callbacks that capture this object. If the cached state was writable,
// subscribers get a final false from here. Virtual calls made during this destructor resolve to
// the RtpTransport versions, because the derived part is already destroyed.
RtpTransport::~RtpTransport() {
    SetRtpPacketTransport(nullptr);
    SetRtcpPacketTransport(nullptr);
}

void RtpTransport::SetRtcpMuxEnabled(bool enabled) {
    rtcp_mux_enabled_ = enabled;
    MaybeUpdateWritableState();
}

// The pointer is not owned, and the old transport is dereferenced to detach it, so it must still
// be alive when it is replaced or cleared. Passing the same transport again returns early and
// avoids registering the callbacks twice.
void RtpTransport::SetRtpPacketTransport(PacketTransportInternal* transport) {
    if (transport == rtp_packet_transport_) return;
    if (rtp_packet_transport_) Detach(rtp_packet_transport_);
    rtp_packet_transport_ = transport;
    if (transport) Attach(transport);
    // Runs after the pointer is replaced, so the state is computed from the new transport, or is
    // false for null.
    MaybeUpdateWritableState();
}

void RtpTransport::SetRtcpPacketTransport(PacketTransportInternal* transport) {
    if (transport == rtcp_packet_transport_) return;
    if (rtcp_packet_transport_) Detach(rtcp_packet_transport_);
    rtcp_packet_transport_ = transport;
    if (transport) Attach(transport);
    MaybeUpdateWritableState();
}

// Both transports get identical handlers, so a packet's kind depends on its bytes and not on which
// transport delivered it. Every registration uses this object as its tag, which Detach relies on.
void RtpTransport::Attach(PacketTransportInternal* transport) {
    transport->RegisterReceivedPacketCallback(
        this, [this](PacketTransportInternal*, const ReceivedIpPacket& packet) {
            OnReadPacket(packet);
        });
    transport->SignalWritableState.AddReceiver(
        this, [this](PacketTransportInternal* t) { OnWritableState(t); });
    // The signal is only a prompt to look again; subscribers hear nothing unless the computed
    // state differs from the cached one.
    transport->SignalReadyToSend.AddReceiver(
        this, [this](PacketTransportInternal*) { MaybeUpdateWritableState(); });
    transport->SignalSentPacket.AddReceiver(
        this, [this](PacketTransportInternal*, const SentPacketInfo& info) {
            sent_packet_callbacks_.Send(info);
        });
    transport->SignalNetworkRouteChanged.AddReceiver(
        this, [this](std::optional<NetworkRoute> route) { network_route_callbacks_.Send(route); });
}

// Must mirror Attach: a registration left behind would keep calling a lambda with a captured
// pointer to this object.
void RtpTransport::Detach(PacketTransportInternal* transport) {
    transport->DeregisterReceivedPacketCallback(this);
    transport->SignalWritableState.RemoveReceivers(this);
    transport->SignalReadyToSend.RemoveReceivers(this);
    transport->SignalSentPacket.RemoveReceivers(this);
    transport->SignalNetworkRouteChanged.RemoveReceivers(this);
}

bool RtpTransport::IsReadyToSend() const { return IsWritable(false); }

// RTCP uses its own transport only while multiplexing is off. With it on, the RTP transport
// answers for both, even if an RTCP transport is set. A null transport is not writable.
bool RtpTransport::IsWritable(bool rtcp) const {
    PacketTransportInternal* transport =
        rtcp && !rtcp_mux_enabled_ ? rtcp_packet_transport_ : rtp_packet_transport_;
    return transport && transport->writable();
}

void RtpTransport::OnWritableState(PacketTransportInternal*) { MaybeUpdateWritableState(); }

// Each cached flag is stored before its callbacks run, so a nested call sees the new value and
// does not announce it twice. Writability is announced before readiness. Both checks are virtual,
// so a subclass can add conditions of its own.
void RtpTransport::MaybeUpdateWritableState() {
    const bool writable = IsWritable(false);
    if (writable != writable_) {
        writable_ = writable;
        writable_callbacks_.Send(writable);
    }
    const bool ready = IsReadyToSend();
    if (ready != ready_to_send_) {
        ready_to_send_ = ready;
        ready_to_send_callbacks_.Send(ready);
    }
}

// Packets that are neither RTP nor RTCP are dropped without a log line.
void RtpTransport::OnReadPacket(const ReceivedIpPacket& packet) {
    const auto payload = packet.payload();
    switch (InferRtpPacketType(payload.data(), payload.size())) {
        case RtpPacketType::kRtp:
            OnRtpPacketReceived(packet);
            return;
        case RtpPacketType::kRtcp:
            OnRtcpPacketReceived(packet);
            return;
        case RtpPacketType::kUnknown:
            return;
    }
}

void RtpTransport::OnRtpPacketReceived(const ReceivedIpPacket& packet) {
    // A missing arrival time becomes minus infinity for RTP, while the RTCP path reports it as -1.
    DemuxPacket(CopyOnWriteBuffer(packet.payload()),
                packet.arrival_time().value_or(Timestamp::MinusInfinity()), packet.ecn());
}

void RtpTransport::OnRtcpPacketReceived(const ReceivedIpPacket& packet) {
    CopyOnWriteBuffer buffer(packet.payload());
    const int64_t time_us = packet.arrival_time() ? packet.arrival_time()->us() : -1;
    SendRtcpPacketReceived(&buffer, time_us);
}

// Expects a packet that is already decrypted. Parse failures and packets without a sink are only
// logged, at verbose level, and the sender of the packet learns nothing.
void RtpTransport::DemuxPacket(CopyOnWriteBuffer packet, Timestamp arrival_time, EcnMarking ecn) {
    RtpPacketReceived parsed(&header_extension_map_, arrival_time);
    parsed.set_ecn(ecn);
    if (!parsed.Parse(packet)) {
        RTC_LOG(LS_VERBOSE) << "Dropping an RTP packet that does not parse";
        return;
    }
    if (!demuxer_.OnRtpPacket(parsed)) {
        RTC_LOG(LS_VERBOSE) << "No sink for the RTP packet with SSRC " << parsed.Ssrc()
                            << " and payload type " << static_cast<int>(parsed.PayloadType());
    }
}

bool RtpTransport::SendRtpPacket(CopyOnWriteBuffer* packet, const PacketOptions& options,
                                 int flags) {
    return SendPacket(false, packet, options, flags);
}

bool RtpTransport::SendRtcpPacket(CopyOnWriteBuffer* packet, const PacketOptions& options,
                                  int flags) {
    return SendPacket(true, packet, options, flags);
}

// True only when the transport reports the full packet size: for 100 bytes, a result of 100
// succeeds and -1 fails. Writability is not checked here.
bool RtpTransport::SendPacket(bool rtcp, CopyOnWriteBuffer* packet, const PacketOptions& options,
                              int flags) {
    PacketTransportInternal* transport =
        rtcp && !rtcp_mux_enabled_ ? rtcp_packet_transport_ : rtp_packet_transport_;
    if (!transport) return false;
    const int sent = transport->SendPacket(packet->data<char>(), packet->size(), options, flags);
    return sent == static_cast<int>(packet->size());
}

void RtpTransport::UpdateRtpHeaderExtensionMap(const std::vector<RtpExtension>& header_extensions) {
    // Replaces the whole map instead of merging, so extensions missing from the new list are no
    // longer known.
    header_extension_map_ = RtpHeaderExtensionMap(header_extensions);
}

bool RtpTransport::RegisterRtpDemuxerSink(const RtpDemuxerCriteria& criteria,
                                          RtpPacketSinkInterface* sink) {
    return demuxer_.AddSink(criteria, sink);
}

bool RtpTransport::UnregisterRtpDemuxerSink(RtpPacketSinkInterface* sink) {
    return demuxer_.RemoveSink(sink);
}

}  // namespace webrtc
