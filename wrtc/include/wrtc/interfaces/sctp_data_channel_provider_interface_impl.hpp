// One SCTP data channel "data" on stream 0 over a connection's DTLS transport, playing the parts
// the kit's peer connection would otherwise play: the channel's controller and the SCTP
// transport's sink. Messages sent before the channel opens wait, in order, and leave the moment
// it opens; so do messages sent while the transport is full, as it takes them. What waits is
// bounded: a state message (one that describes the whole of something, such as the receiver
// video constraints or a private call's media state) replaces the one still waiting, and leaves
// only once the peer has acknowledged all sent before it, so that however long the peer takes at
// most one is on its way and one waits; other messages are refused beyond kMaxQueuedBytes. The
// open state and every received message are reported through two callbacks.
//
//   network->BlockingCall([&] {
//       provider = std::make_unique<SctpDataChannelProviderInterfaceImpl>(env, dtls, true,
//       network); provider->on_state_changed([](bool open) { ... });
//       provider->on_message_received([](const bytes::binary& message) { ... });
//       provider->send_data_channel_message(message);   // queued until open
//       provider->send_data_channel_state(state);       // replaces a state still queued
//       provider->update_is_connected(true);            // starts the association, once
//   });
//
// Everything runs on the network thread, where both callbacks are invoked.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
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
    // The most bytes of messages that wait to leave: 64 of the largest.
    static constexpr size_t kMaxQueuedBytes = 64 * kMaxMessageSize;

    // `opener`: this side sends the channel's open message (the group connection always, the
    // private call on the calling side); the other side acknowledges it.
    SctpDataChannelProviderInterfaceImpl(const webrtc::Environment& environment,
                                         webrtc::DtlsTransportInternal* transportChannel,
                                         bool opener, webrtc::Thread* networkThread);
    ~SctpDataChannelProviderInterfaceImpl() override;

    // Sent at once as a text message while the channel is open and nothing waits, queued
    // otherwise. A channel never opens again once it has closed: a message then is dropped with
    // an error line, as is one the transport refuses, and one that would make the bytes waiting
    // more than kMaxQueuedBytes (false for the last two; of the refusals for what waits, only
    // the first until all that waits has left has its line).
    bool send_data_channel_message(const bytes::binary& message);
    // The same for a state message: one still waiting is replaced by it, in its place; it is
    // handed to the transport once all sent before it is acknowledged.
    void send_data_channel_state(const bytes::binary& message);
    // The bytes waiting are also kept in `counter` (added to it and taken from it, so that
    // the connection can read it from any thread); the destructor takes away what still waits.
    void count_queued_bytes(std::shared_ptr<std::atomic<size_t>> counter);
    size_t queued_bytes() const { return pendingBytes; }
    // The first true starts the SCTP association; nothing stops or restarts it.
    void update_is_connected(bool isConnected);
    bool is_open() const { return isOpen; }
    // The channel has closed (or is closing): it never opens again.
    bool has_closed() const;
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
    void OnBufferedAmountChange(uint64_t sentDataSize) override;

private:
    struct PendingMessage {
        bytes::binary message;
        bool state = false;
    };

    bool enqueue(const bytes::binary& message, bool state);
    void add_pending_bytes(size_t bytes);
    void remove_pending_bytes(size_t bytes);
    // Hands waiting messages to the channel while it is open and holds none of its own back.
    void flush();

    webrtc::WeakPtrFactory<webrtc::SctpDataChannelControllerInterface> weakFactory{this};
    std::unique_ptr<webrtc::SctpTransportFactory> sctpTransportFactory;
    std::unique_ptr<webrtc::SctpTransportInternal> sctpTransport;
    webrtc::scoped_refptr<webrtc::SctpDataChannel> dataChannel;
    std::deque<PendingMessage> pendingMessages;
    size_t pendingBytes = 0;
    std::shared_ptr<std::atomic<size_t>> queuedCounter;
    bool flushing = false;
    // A message was refused for what waits, and not all that waited then has left since.
    bool refusing = false;
    webrtc::Thread* networkThread;
    bool isOpen = false;
    bool isStarted = false;
    utils::synchronized_callback<void(bool)> onStateChangedCallback;
    utils::synchronized_callback<void(const bytes::binary&)> onMessageReceivedCallback;
};

}  // namespace wrtc::interfaces
