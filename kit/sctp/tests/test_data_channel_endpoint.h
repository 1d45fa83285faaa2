/*
 * Wires one SCTP transport and one data channel together and records what the channel reports. An
 * outgoing message waits in a queue, goes through the channel's Send, and reaches the transport
 * when the channel calls this object's SendData. Incoming data takes the opposite path: the sink
 * callback hands it to the channel, and the observer callback stores it. Start must follow
 * construction; messages given earlier stay queued until the channel is open.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "kit/base/weak_ptr.h"
#include "kit/sctp/sctp_data_channel.h"
#include "kit/sctp/sctp_transport.h"

namespace webrtc::testing {

// One data channel "data" on stream 0 over an SCTP transport, with this object as the channel's
// controller and the transport's sink, the way a connection wires them. Network thread only.
class DataChannelEndpoint : public SctpDataChannelControllerInterface,
                            public DataChannelObserver,
                            public DataChannelSink {
public:
    // Two endpoints make a pair when one is built with opener true and the other false. Both use
    // the fixed id 0, so no stream id has to be assigned.
    DataChannelEndpoint(const Environment& env, DtlsTransportInternal* dtls, bool opener,
                        Thread* network_thread)
        : factory_(network_thread) {
        transport_ = factory_.CreateSctpTransport(env, dtls);
        // Set before Start, so the sink is in place for the transport's first events.
        transport_->SetDataChannelSink(this);
        InternalDataChannelInit init;
        init.id = 0;
        init.open_handshake_role = opener ? OpenHandshakeRole::kOpener : OpenHandshakeRole::kAcker;
        channel_ = SctpDataChannel::Create(weak_factory_.GetWeakPtr(), "data", true, init,
                                           network_thread, network_thread);
        channel_->RegisterObserver(this);
        transport_->OpenStream(0, PriorityValue(PriorityValue::kVeryLow));
    }
    ~DataChannelEndpoint() override {
        // Invalidated first, which cuts the channel off from this controller: Close below can no
        // longer reach SendData or RemoveSctpDataStream. With the observer gone too, closing adds
        // nothing to states and calls no hook.
        weak_factory_.InvalidateWeakPtrs();
        channel_->UnregisterObserver();
        channel_->Close();
        channel_ = nullptr;
        transport_.reset();
    }

    void Start() {
        SctpOptions options;
        transport_->Start(options);
    }
    SctpDataChannel* channel() { return channel_.get(); }
    SctpTransportInternal* transport() { return transport_.get(); }

    // Sends now when open, else queues until the channel opens.
    void SendMessage(const CopyOnWriteBuffer& message, bool binary) {
        // Queued even when the channel is open, so a new message cannot overtake those still
        // waiting.
        pending_.push_back({message, binary});
        Flush();
    }

    std::vector<DataBuffer> received;
    std::vector<DataChannelInterface::DataState> states;
    // Messages whose Send returned false; they are dropped, not retried.
    int send_failures = 0;
    // Optional: told of each state change and each message as well.
    std::function<void(DataChannelInterface::DataState)> on_state;
    std::function<void(const DataBuffer&)> on_message;

    // SctpDataChannelControllerInterface
    RTCError SendData(StreamId sid, const SendDataParams& params,
                      const CopyOnWriteBuffer& payload) override {
        return transport_->SendData(sid.stream_id_int(), params, payload);
    }
    RTCError AddSctpDataStream(StreamId sid, PriorityValue priority) override {
        transport_->OpenStream(sid.stream_id_int(), priority);
        return RTCError::OK();
    }
    RTCError RemoveSctpDataStream(StreamId sid) override {
        transport_->ResetStream(sid.stream_id_int());
        return RTCError::OK();
    }
    void OnChannelStateChanged(SctpDataChannel*, DataChannelInterface::DataState) override {}
    // The backlog is reported as 0 whatever the transport holds, so tests cannot observe buffering
    // through these calls.
    size_t buffered_amount(StreamId) const override { return 0; }
    size_t buffered_amount_low_threshold(StreamId) const override { return 0; }
    void SetBufferedAmountLowThreshold(StreamId, uint64_t) override {}
    bool IsOkToCallOnTheNetworkThread() override { return true; }

    // DataChannelSink
    void OnDataReceived(int, DataMessageType type, const CopyOnWriteBuffer& buffer) override {
        // The stream id is ignored because there is only one channel.
        channel_->OnDataReceived(type, buffer);
    }
    void OnReadyToSend() override {
        // The channel hears of readiness first, as that may open it. Flush then covers a channel
        // that was open already and has no state change to report.
        channel_->OnTransportReady();
        Flush();
    }
    void OnTransportClosed(RTCError) override {}
    void OnChannelClosing(int channel_id) override {
        if (channel_id == channel_->id()) channel_->OnClosingProcedureStartedRemotely();
    }
    void OnChannelClosed(int channel_id) override {
        if (channel_id == channel_->id()) channel_->OnClosingProcedureComplete();
    }
    void OnBufferedAmountLow(int) override {}
    void OnTransportConnected() override {}
    void OnMaxMessageSize(size_t) override {}

    // DataChannelObserver
    void OnStateChange() override {
        // Recorded before the hook runs, so on_state already finds the new state in states.
        states.push_back(channel_->state());
        if (on_state) on_state(channel_->state());
        Flush();
    }
    void OnMessage(const DataBuffer& buffer) override {
        received.push_back(buffer);
        if (on_message) on_message(buffer);
    }

private:
    void Flush() {
        // The state is tested again before each message: if a Send leaves the channel no longer
        // open, the rest stay queued.
        while (!pending_.empty() && channel_->state() == DataChannelInterface::kOpen) {
            if (!channel_->Send(pending_.front())) ++send_failures;
            pending_.erase(pending_.begin());
        }
    }

    WeakPtrFactory<SctpDataChannelControllerInterface> weak_factory_{this};
    SctpTransportFactory factory_;
    std::unique_ptr<SctpTransportInternal> transport_;
    scoped_refptr<SctpDataChannel> channel_;
    std::vector<DataBuffer> pending_;
};

}  // namespace webrtc::testing
