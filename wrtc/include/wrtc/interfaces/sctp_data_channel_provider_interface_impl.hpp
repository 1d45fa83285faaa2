// One SCTP data channel "data" on stream 0 over a connection's DTLS transport, playing the parts
// the kit's peer connection would otherwise play: the channel's controller and the SCTP
// transport's sink. Messages sent before the channel opens wait, in order, and leave the moment
// it opens; the open state and every received message are reported through two callbacks.
//
//   network->BlockingCall([&] {
//       provider = std::make_unique<SctpDataChannelProviderInterfaceImpl>(env, dtls, true, network);
//       provider->on_state_changed([](bool open) { ... });
//       provider->on_message_received([](const bytes::binary& message) { ... });
//       provider->send_data_channel_message(message);   // queued until open
//       provider->update_is_connected(true);            // starts the association, once
//   });
//
// Everything runs on the network thread, where both callbacks are invoked.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <wrtc/crypto/bytes.hpp>
#include <wrtc/utils/synchronized_callback.hpp>

#include "kit/base/environment.h"
#include "kit/base/thread.h"
#include "kit/base/weak_ptr.h"
#include "kit/dtls/dtls_transport_internal.h"
#include "kit/sctp/data_channel_interface.h"
#include "kit/sctp/data_channel_sink.h"
#include "kit/sctp/sctp_data_channel.h"
#include "kit/sctp/sctp_transport.h"

namespace wrtc::interfaces {

class SctpDataChannelProviderInterfaceImpl final : public webrtc::SctpDataChannelControllerInterface,
                                                   public webrtc::DataChannelObserver,
                                                   public webrtc::DataChannelSink {
public:
    // The largest message the association is started with, and so the largest one that leaves.
    static constexpr size_t kMaxMessageSize = 262144;

    // `opener`: this side sends the channel's open message (the group connection always, the
    // private call on the calling side); the other side acknowledges it.
    SctpDataChannelProviderInterfaceImpl(const webrtc::Environment& environment,
                                         webrtc::DtlsTransportInternal* transportChannel,
                                         bool opener, webrtc::Thread* networkThread);
    ~SctpDataChannelProviderInterfaceImpl() override;

    // Sent at once as a text message while the channel is open, queued until it opens before
    // that. A channel never opens again once it has closed: a message then is dropped with an
    // error line, as is one the transport refuses.
    void send_data_channel_message(const bytes::binary& message);
    // The first true starts the SCTP association; nothing stops or restarts it.
    void update_is_connected(bool isConnected);
    void on_state_changed(const std::function<void(bool)>& callback);
    void on_message_received(const std::function<void(const bytes::binary&)>& callback);

    // SctpDataChannelControllerInterface
    webrtc::RTCError SendData(webrtc::StreamId sid, const webrtc::SendDataParams& params,
                              const webrtc::CopyOnWriteBuffer& payload) override;
    webrtc::RTCError AddSctpDataStream(webrtc::StreamId sid,
                                       webrtc::PriorityValue priority) override;
    webrtc::RTCError RemoveSctpDataStream(webrtc::StreamId sid) override;
    void OnChannelStateChanged(webrtc::SctpDataChannel* channel,
                               webrtc::DataChannelInterface::DataState state) override;
    size_t buffered_amount(webrtc::StreamId sid) const override;
    size_t buffered_amount_low_threshold(webrtc::StreamId sid) const override;
    void SetBufferedAmountLowThreshold(webrtc::StreamId sid, uint64_t bytes) override;
    bool IsOkToCallOnTheNetworkThread() override;

    // DataChannelSink
    void OnDataReceived(int channelId, webrtc::DataMessageType type,
                        const webrtc::CopyOnWriteBuffer& buffer) override;
    void OnReadyToSend() override;
    void OnTransportClosed(webrtc::RTCError error) override;
    void OnChannelClosing(int channelId) override;
    void OnChannelClosed(int channelId) override;
    void OnBufferedAmountLow(int channelId) override;
    void OnTransportConnected() override;
    void OnMaxMessageSize(size_t maxMessageSize) override;

    // DataChannelObserver
    void OnStateChange() override;
    void OnMessage(const webrtc::DataBuffer& buffer) override;

private:
    webrtc::WeakPtrFactory<webrtc::SctpDataChannelControllerInterface> weakFactory{this};
    std::unique_ptr<webrtc::SctpTransportFactory> sctpTransportFactory;
    std::unique_ptr<webrtc::SctpTransportInternal> sctpTransport;
    webrtc::scoped_refptr<webrtc::SctpDataChannel> dataChannel;
    std::vector<bytes::binary> pendingMessages;
    webrtc::Thread* networkThread;
    bool isOpen = false;
    bool isStarted = false;
    utils::synchronized_callback<void(bool)> onStateChangedCallback;
    utils::synchronized_callback<void(const bytes::binary&)> onMessageReceivedCallback;
};

}  // namespace wrtc::interfaces
