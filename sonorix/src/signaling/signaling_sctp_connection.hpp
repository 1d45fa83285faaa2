// The signaling transport of protocol versions 12 and 13: each message is compressed, encrypted
// in the raw mode of the encryption and sent as one ordered binary message on stream 0 of an
// SCTP association, whose packets the script host relays (SignalingPacketTransport). Ordering,
// acknowledgement and retransmission are the association's. The stack and every send and
// receive live on the network thread; the other threads reach it by blocking calls.
#pragma once

#include <deque>
#include <memory>

#include "kit/base/environment.h"
#include "kit/sctp/data_channel_sink.h"
#include "kit/sctp/sctp_transport.h"
#include "signaling/signaling_interface.hpp"
#include "signaling/signaling_packet_transport.hpp"

namespace sonorix::signaling {

class SignalingSctpConnection final : public SignalingInterface, public webrtc::DataChannelSink {
public:
    static constexpr int kSctpPort = 5000;
    static constexpr int kMaxMessageSize = 262144;
    static constexpr int kMaxOutgoingStreams = 65535;
    static constexpr int kStreamId = 0;

    // Starts the association on the network thread (a blocking call from elsewhere).
    SignalingSctpConnection(const wrtc::utils::SafeThread& networkThread,
                            const wrtc::utils::SafeThread& signalingThread,
                            const webrtc::Environment& env, const crypto::EncryptionKey& key,
                            EmitFunction onEmitData, ReceiveFunction onSignalData,
                            bool compression);
    ~SignalingSctpConnection() override;

    bool supports_compression() const override { return compression; }
    // Sent once the association is up; until then, and while it refuses more, queued in order.
    void send(const bytes::binary& data) override;
    void receive(const bytes::binary& data) override;
    // The base's close, then the association and its transports go (on the network thread).
    void close() override;

    void OnReadyToSend() override;
    void OnDataReceived(int channelId, webrtc::DataMessageType type,
                        const webrtc::CopyOnWriteBuffer& buffer) override;
    void OnTransportClosed(webrtc::RTCError) override {}
    void OnChannelClosing(int) override {}
    void OnChannelClosed(int) override {}
    void OnBufferedAmountLow(int) override {}
    void OnTransportConnected() override {}
    void OnMaxMessageSize(size_t) override {}

private:
    enum class SendResult { kSent, kRetryLater, kDropped };

    SendResult send_packet(const bytes::binary& packet);
    void destroy_transports();

    std::unique_ptr<webrtc::SctpTransportFactory> sctpTransportFactory;
    std::unique_ptr<SignalingPacketTransport> packetTransport;
    std::unique_ptr<webrtc::SctpTransportInternal> sctpTransport;
    std::deque<bytes::binary> pendingPackets;
    const bool compression;
    bool readyToSend = false;
};

}  // namespace sonorix::signaling
