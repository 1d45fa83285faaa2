#include <algorithm>
#include <wrtc/interfaces/sctp_data_channel_provider_interface_impl.hpp>

#include "kit/base/logging.h"

namespace wrtc::interfaces {
namespace {

constexpr char kDataChannelLabel[] = "data";
constexpr int kDataChannelStreamId = 0;
// RFC 8841: both ends of a WebRTC association use port 5000.
constexpr int kSctpPort = 5000;
constexpr int kMaxOutgoingStreams = 65535;

}  // namespace

SctpDataChannelProviderInterfaceImpl::SctpDataChannelProviderInterfaceImpl(
    const webrtc::Environment& environment, webrtc::DtlsTransportInternal* transportChannel,
    bool opener, webrtc::Thread* networkThread)
    : networkThread(networkThread) {
    sctpTransportFactory = std::make_unique<webrtc::SctpTransportFactory>(networkThread);
    sctpTransport = sctpTransportFactory->CreateSctpTransport(environment, transportChannel);
    sctpTransport->SetDataChannelSink(this);

    webrtc::InternalDataChannelInit init;
    init.ordered = true;
    init.negotiated = false;
    init.id = kDataChannelStreamId;
    init.open_handshake_role =
        opener ? webrtc::OpenHandshakeRole::kOpener : webrtc::OpenHandshakeRole::kAcker;
    dataChannel = webrtc::SctpDataChannel::Create(weakFactory.GetWeakPtr(), kDataChannelLabel, true,
                                                  init, networkThread, networkThread);
    dataChannel->RegisterObserver(this);
    sctpTransport->OpenStream(kDataChannelStreamId,
                              webrtc::PriorityValue(webrtc::PriorityValue::kVeryLow));
}

SctpDataChannelProviderInterfaceImpl::~SctpDataChannelProviderInterfaceImpl() {
    // Without its controller the channel closes without resetting the stream: the association
    // goes as a whole (its ABORT tells the peer).
    weakFactory.InvalidateWeakPtrs();
    onStateChangedCallback = nullptr;
    onMessageReceivedCallback = nullptr;
    dataChannel->UnregisterObserver();
    dataChannel->Close();
    dataChannel = nullptr;
    sctpTransport->SetDataChannelSink(nullptr);
    sctpTransport.reset();
    sctpTransportFactory.reset();
    remove_pending_bytes(pendingBytes);
    pendingMessages.clear();
}

bool SctpDataChannelProviderInterfaceImpl::send_data_channel_message(const bytes::binary& message) {
    return enqueue(message, false);
}

void SctpDataChannelProviderInterfaceImpl::send_data_channel_state(const bytes::binary& message) {
    enqueue(message, true);
}

void SctpDataChannelProviderInterfaceImpl::count_queued_bytes(
    std::shared_ptr<std::atomic<size_t>> counter) {
    if (queuedCounter) *queuedCounter -= pendingBytes;
    queuedCounter = std::move(counter);
    if (queuedCounter) *queuedCounter += pendingBytes;
}

bool SctpDataChannelProviderInterfaceImpl::enqueue(const bytes::binary& message, bool state) {
    if (has_closed()) {
        RTC_LOG(LS_ERROR) << "DataChannel closed, dropping an outgoing message of "
                          << message.size() << " bytes";
        return false;
    }
    if (state) {
        // It says all the one before it said: that one need not leave any more.
        const auto waiting = std::find_if(pendingMessages.begin(), pendingMessages.end(),
                                          [](const PendingMessage& p) { return p.state; });
        if (waiting != pendingMessages.end()) {
            remove_pending_bytes(waiting->message.size());
            add_pending_bytes(message.size());
            waiting->message = message;
            RTC_LOG(LS_VERBOSE) << "Replacing a pending DataChannel state message";
            flush();
            return true;
        }
    } else if (pendingBytes + message.size() > kMaxQueuedBytes) {
        // A sender faster than the peer meets the bound again and again: one line tells it.
        if (!refusing) {
            RTC_LOG(LS_ERROR) << "DataChannel messages of " << pendingBytes
                              << " bytes wait to be sent: refusing an outgoing message of "
                              << message.size() << " bytes (at most " << kMaxQueuedBytes
                              << " bytes wait; further ones are refused without a line until "
                                 "all that waits has left)";
            refusing = true;
        }
        return false;
    }
    if (!isOpen) {
        RTC_LOG(LS_VERBOSE)
            << "Could not send an outgoing DataChannel message, adding to pending messages";
    }
    pendingMessages.push_back({message, state});
    add_pending_bytes(message.size());
    flush();
    return true;
}

void SctpDataChannelProviderInterfaceImpl::add_pending_bytes(size_t bytes) {
    pendingBytes += bytes;
    if (queuedCounter) *queuedCounter += bytes;
}

void SctpDataChannelProviderInterfaceImpl::remove_pending_bytes(size_t bytes) {
    pendingBytes -= bytes;
    if (queuedCounter) *queuedCounter -= bytes;
}

void SctpDataChannelProviderInterfaceImpl::flush() {
    // Each message handed on may tell of its leaving from inside the channel: the loop below
    // goes on with the next one.
    if (flushing) return;
    flushing = true;
    while (isOpen && !pendingMessages.empty() && dataChannel->buffered_amount() == 0) {
        // A state message leaves only once the peer has acknowledged all that went before it:
        // taken by the transport earlier it would sit in the transport's buffer, where no newer
        // one replaces it, and a peer out of reach for a while would be handed every state in
        // between when it is back. The transport's notice that all is acknowledged
        // (OnBufferedAmountLow) brings it on.
        if (pendingMessages.front().state &&
            sctpTransport->buffered_amount(kDataChannelStreamId) > 0) {
            break;
        }
        const PendingMessage next = std::move(pendingMessages.front());
        pendingMessages.pop_front();
        remove_pending_bytes(next.message.size());
        RTC_LOG(LS_VERBOSE) << "Outgoing DataChannel message: " << bytes::to_string(next.message);
        // A message the transport can take later is kept by the channel (the loop then
        // waits for it to leave); false means it is lost.
        if (!dataChannel->Send(webrtc::DataBuffer(
                webrtc::CopyOnWriteBuffer(next.message.data(), next.message.size()), false))) {
            RTC_LOG(LS_ERROR) << "Outgoing DataChannel message of " << next.message.size()
                              << " bytes could not be sent";
        }
    }
    if (pendingMessages.empty()) refusing = false;
    flushing = false;
}

bool SctpDataChannelProviderInterfaceImpl::has_closed() const {
    const auto state = dataChannel->state();
    return state == webrtc::DataChannelInterface::kClosing ||
           state == webrtc::DataChannelInterface::kClosed;
}

void SctpDataChannelProviderInterfaceImpl::update_is_connected(bool isConnected) {
    if (!isConnected || isStarted) return;
    isStarted = true;
    webrtc::SctpOptions options;
    options.local_port = kSctpPort;
    options.remote_port = kSctpPort;
    options.max_message_size = static_cast<int>(kMaxMessageSize);
    options.max_num_outgoing_streams = kMaxOutgoingStreams;
    sctpTransport->Start(options);
}

void SctpDataChannelProviderInterfaceImpl::on_state_changed(
    const std::function<void(bool)>& callback) {
    onStateChangedCallback = callback;
}

void SctpDataChannelProviderInterfaceImpl::on_message_received(
    const std::function<void(const bytes::binary&)>& callback) {
    onMessageReceivedCallback = callback;
}

webrtc::RTCError SctpDataChannelProviderInterfaceImpl::SendData(
    webrtc::StreamId sid, const webrtc::SendDataParams& params,
    const webrtc::CopyOnWriteBuffer& payload) {
    return sctpTransport->SendData(sid.stream_id_int(), params, payload);
}

webrtc::RTCError SctpDataChannelProviderInterfaceImpl::AddSctpDataStream(
    webrtc::StreamId sid, webrtc::PriorityValue priority) {
    sctpTransport->OpenStream(sid.stream_id_int(), priority);
    return webrtc::RTCError::OK();
}

webrtc::RTCError SctpDataChannelProviderInterfaceImpl::RemoveSctpDataStream(webrtc::StreamId sid) {
    const bool reset =
        networkThread->BlockingCall([&] { return sctpTransport->ResetStream(sid.stream_id_int()); });
    if (reset) return webrtc::RTCError::OK();
    return webrtc::RTCError(webrtc::RTCErrorType::INVALID_STATE, "The stream could not be reset");
}

void SctpDataChannelProviderInterfaceImpl::OnChannelStateChanged(
    webrtc::SctpDataChannel*, webrtc::DataChannelInterface::DataState) {}

size_t SctpDataChannelProviderInterfaceImpl::buffered_amount(webrtc::StreamId sid) const {
    return sctpTransport->buffered_amount(sid.stream_id_int());
}

size_t SctpDataChannelProviderInterfaceImpl::buffered_amount_low_threshold(
    webrtc::StreamId sid) const {
    return sctpTransport->buffered_amount_low_threshold(sid.stream_id_int());
}

void SctpDataChannelProviderInterfaceImpl::SetBufferedAmountLowThreshold(webrtc::StreamId sid,
                                                                         uint64_t bytes) {
    sctpTransport->SetBufferedAmountLowThreshold(sid.stream_id_int(), static_cast<size_t>(bytes));
}

bool SctpDataChannelProviderInterfaceImpl::IsOkToCallOnTheNetworkThread() { return true; }

void SctpDataChannelProviderInterfaceImpl::OnDataReceived(int, webrtc::DataMessageType type,
                                                          const webrtc::CopyOnWriteBuffer& buffer) {
    // One channel: whatever stream a message came on, it is this channel's.
    dataChannel->OnDataReceived(type, buffer);
}

void SctpDataChannelProviderInterfaceImpl::OnReadyToSend() { dataChannel->OnTransportReady(); }

void SctpDataChannelProviderInterfaceImpl::OnTransportClosed(webrtc::RTCError error) {
    // The association is gone (the peer's ABORT, a lost path): so is the channel, which then
    // reports itself closed instead of taking messages that can no longer leave.
    dataChannel->OnTransportChannelClosed(std::move(error));
}

void SctpDataChannelProviderInterfaceImpl::OnChannelClosing(int channelId) {
    if (channelId == dataChannel->id()) dataChannel->OnClosingProcedureStartedRemotely();
}

void SctpDataChannelProviderInterfaceImpl::OnChannelClosed(int channelId) {
    if (channelId == dataChannel->id()) dataChannel->OnClosingProcedureComplete();
}

void SctpDataChannelProviderInterfaceImpl::OnBufferedAmountLow(int) {
    flush();
}

void SctpDataChannelProviderInterfaceImpl::OnTransportConnected() {}

void SctpDataChannelProviderInterfaceImpl::OnMaxMessageSize(size_t) {}

void SctpDataChannelProviderInterfaceImpl::OnStateChange() {
    const auto state = dataChannel->state();
    // A channel never opens again once it has closed: what waits can never leave.
    if ((state == webrtc::DataChannelInterface::kClosing ||
         state == webrtc::DataChannelInterface::kClosed) &&
        !pendingMessages.empty()) {
        RTC_LOG(LS_ERROR) << "DataChannel closed, dropping " << pendingMessages.size()
                          << " outgoing messages of " << pendingBytes << " bytes";
        remove_pending_bytes(pendingBytes);
        pendingMessages.clear();
    }
    const bool open = state == webrtc::DataChannelInterface::kOpen;
    if (open == isOpen) return;
    isOpen = open;
    if (open) flush();
    onStateChangedCallback(open);
}

void SctpDataChannelProviderInterfaceImpl::OnBufferedAmountChange(uint64_t) {
    flush();
}

void SctpDataChannelProviderInterfaceImpl::OnMessage(const webrtc::DataBuffer& buffer) {
    const auto data = buffer.data.view();
    onMessageReceivedCallback(bytes::binary(data.begin(), data.end()));
}

}  // namespace wrtc::interfaces
