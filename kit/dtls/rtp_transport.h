/*
 * Declares the clear-text transport and the hooks a secure subclass overrides. Sending enters
 * through the virtual Send methods and leaves through the protected SendPacket; receiving enters
 * through the private OnReadPacket and leaves through DemuxPacket or SendRtcpPacketReceived. A
 * subclass can therefore transform packets at both ends without touching transport selection or
 * subscriptions. It should call MaybeUpdateWritableState when a condition of its own changes,
 * since the base class learns only of transport events.
 */
#pragma once

#include <functional>
#include <optional>
#include <vector>

#include "kit/base/copy_on_write_buffer.h"
#include "kit/base/field_trials.h"
#include "kit/net/callback_list.h"
#include "kit/p2p/ice_transport_internal.h"
#include "kit/rtp/rtp_demuxer.h"
#include "kit/rtp/rtp_extension.h"
#include "kit/rtp/rtp_header_extension_map.h"

namespace webrtc {

// RTP and RTCP over a packet transport, both on one transport when RTCP is multiplexed
// (RFC 5761): received RTP goes to the demuxer's sinks, RTCP to the RTCP subscribers. Lives on
// the network thread.
class RtpTransport {
public:
    RtpTransport(bool rtcp_mux_enabled, const FieldTrialsView& field_trials);
    virtual ~RtpTransport();
    // Not copyable, because the attached transports hold callbacks that capture this object's
    // address.
    RtpTransport(const RtpTransport&) = delete;
    RtpTransport& operator=(const RtpTransport&) = delete;

    bool rtcp_mux_enabled() const { return rtcp_mux_enabled_; }
    void SetRtcpMuxEnabled(bool enabled);
    // Null until a transport is set, and null again after it is cleared.
    PacketTransportInternal* rtp_packet_transport() const { return rtp_packet_transport_; }
    PacketTransportInternal* rtcp_packet_transport() const { return rtcp_packet_transport_; }
    void SetRtpPacketTransport(PacketTransportInternal* transport);
    void SetRtcpPacketTransport(PacketTransportInternal* transport);

    // Readiness as computed now, not the cached value last announced to subscribers.
    virtual bool IsReadyToSend() const;
    virtual bool IsWritable(bool rtcp) const;
    virtual bool IsSrtpActive() const { return false; }
    // The packet is passed by pointer because an override may rewrite it in place, as the SRTP one
    // does.
    virtual bool SendRtpPacket(CopyOnWriteBuffer* packet, const PacketOptions& options, int flags);
    virtual bool SendRtcpPacket(CopyOnWriteBuffer* packet, const PacketOptions& options,
                                int flags);

    void UpdateRtpHeaderExtensionMap(const std::vector<RtpExtension>& header_extensions);
    const RtpHeaderExtensionMap& header_extension_map() const { return header_extension_map_; }
    bool RegisterRtpDemuxerSink(const RtpDemuxerCriteria& criteria, RtpPacketSinkInterface* sink);
    bool UnregisterRtpDemuxerSink(RtpPacketSinkInterface* sink);
    // Passed straight to the demuxer; this class keeps no copy of the setting.
    void SetActivePayloadTypeDemuxing(bool enabled) { demuxer_.set_use_payload_type(enabled); }

    // The tag is the key for unsubscribing later. Callbacks are sent on changes, so a new
    // subscriber should read IsReadyToSend for the present state.
    void SubscribeReadyToSend(const void* tag, std::function<void(bool)> callback) {
        ready_to_send_callbacks_.AddReceiver(tag, std::move(callback));
    }
    void UnsubscribeReadyToSend(const void* tag) { ready_to_send_callbacks_.RemoveReceivers(tag); }
    // The buffer is a local of the receive handler, so the pointer must not be kept after the
    // callback returns. The second argument is the arrival time in microseconds, or -1 when
    // unknown.
    void SubscribeRtcpPacketReceived(
        const void* tag, std::function<void(CopyOnWriteBuffer*, int64_t)> callback) {
        rtcp_callbacks_.AddReceiver(tag, std::move(callback));
    }
    void UnsubscribeRtcpPacketReceived(const void* tag) { rtcp_callbacks_.RemoveReceivers(tag); }
    // Reports from the RTP and the RTCP transport both arrive here, without saying which one sent
    // them.
    void SubscribeSentPacket(const void* tag, std::function<void(const SentPacketInfo&)> callback) {
        sent_packet_callbacks_.AddReceiver(tag, std::move(callback));
    }
    void UnsubscribeSentPacket(const void* tag) { sent_packet_callbacks_.RemoveReceivers(tag); }
    void SubscribeNetworkRouteChanged(
        const void* tag, std::function<void(std::optional<NetworkRoute>)> callback) {
        network_route_callbacks_.AddReceiver(tag, std::move(callback));
    }
    void UnsubscribeNetworkRouteChanged(const void* tag) {
        network_route_callbacks_.RemoveReceivers(tag);
    }
    // Follows writability for RTP, that is IsWritable(false), and is sent on changes only.
    void SubscribeWritableState(const void* tag, std::function<void(bool)> callback) {
        writable_callbacks_.AddReceiver(tag, std::move(callback));
    }
    void UnsubscribeWritableState(const void* tag) { writable_callbacks_.RemoveReceivers(tag); }

protected:
    // A packet classified as RTP (or RTCP) arrived from the packet transport.
    virtual void OnRtpPacketReceived(const ReceivedIpPacket& packet);
    // An override that decrypts should pass the clear packet to SendRtcpPacketReceived, which is
    // how subscribers are reached.
    virtual void OnRtcpPacketReceived(const ReceivedIpPacket& packet);
    virtual void OnWritableState(PacketTransportInternal* transport);
    // Parses clear RTP with this transport's extension map and hands it to the demuxer.
    void DemuxPacket(CopyOnWriteBuffer packet, Timestamp arrival_time, EcnMarking ecn);
    // The flag only selects the transport; the bytes go out exactly as given, so any protection
    // must be applied before.
    bool SendPacket(bool rtcp, CopyOnWriteBuffer* packet, const PacketOptions& options, int flags);
    void SendRtcpPacketReceived(CopyOnWriteBuffer* packet, int64_t packet_time_us) {
        rtcp_callbacks_.Send(packet, packet_time_us);
    }
    // Tells subscribers about readiness and writability when either has changed.
    void MaybeUpdateWritableState();

private:
    void Attach(PacketTransportInternal* transport);
    void Detach(PacketTransportInternal* transport);
    void OnReadPacket(const ReceivedIpPacket& packet);

    bool rtcp_mux_enabled_;
    // Neither transport is owned; a transport has to be cleared here before it is destroyed.
    PacketTransportInternal* rtp_packet_transport_ = nullptr;
    PacketTransportInternal* rtcp_packet_transport_ = nullptr;
    RtpHeaderExtensionMap header_extension_map_;
    RtpDemuxer demuxer_;
    // The last values announced, kept to suppress repeated notifications. Both start false, so the
    // first announcement can only be true.
    bool ready_to_send_ = false;
    bool writable_ = false;
    CallbackList<bool> ready_to_send_callbacks_;
    CallbackList<CopyOnWriteBuffer*, int64_t> rtcp_callbacks_;
    CallbackList<const SentPacketInfo&> sent_packet_callbacks_;
    CallbackList<std::optional<NetworkRoute>> network_route_callbacks_;
    CallbackList<bool> writable_callbacks_;
};

}  // namespace webrtc
