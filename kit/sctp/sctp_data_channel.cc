/*
 * Carries one data channel over one SCTP stream: the open handshake, sending with a queue for when
 * the transport is full, delivery to the observer, and closing. The controller drives it:
 * OnTransportReady opens the channel and later drains the queue, OnDataReceived brings messages
 * in, and the closing calls end it. Outgoing data runs from Send through SendNow to the
 * controller, and FlushQueued resumes what was blocked. state_ is what the outside sees, while
 * handshake_ tracks OPEN and ACK separately, so a channel can be open with its ACK still pending.
 */
#include "kit/sctp/sctp_data_channel.h"

#include "kit/base/logging.h"
#include "kit/sctp/dcep_message.h"

namespace webrtc {
namespace {

constexpr int kMaxStreamId = 65534;

}  // namespace

const char* DataChannelInterface::DataStateString(DataState state) {
    switch (state) {
        case kConnecting:
            return "connecting";
        case kOpen:
            return "open";
        case kClosing:
            return "closing";
        case kClosed:
            return "closed";
    }
    return "unknown";
}

bool InternalDataChannelInit::IsValid() const {
    // -1 stands for an id not given yet and passes; UpdateState keeps such a channel from opening.
    // Ids count from 0 and SCTP has at most 65535 streams, so 65534 is accepted and 65535 refused.
    if (id < -1 || id > kMaxStreamId) return false;
    if (maxRetransmits && maxRetransmitTime) return false;
    if ((maxRetransmits && *maxRetransmits < 0) || (maxRetransmitTime && *maxRetransmitTime < 0)) {
        return false;
    }
    return true;
}

scoped_refptr<SctpDataChannel> SctpDataChannel::Create(
    WeakPtr<SctpDataChannelControllerInterface> controller, const std::string& label,
    bool connected_to_transport, const InternalDataChannelInit& config, Thread* signaling_thread,
    Thread* network_thread) {
    if (!config.IsValid()) {
        RTC_LOG(LS_ERROR) << "Failed to initialize the SCTP data channel due to invalid "
                             "DataChannelInit.";
        return nullptr;
    }
    return make_ref_counted<SctpDataChannel>(std::move(controller), label, connected_to_transport,
                                             config, signaling_thread, network_thread);
}

SctpDataChannel::SctpDataChannel(WeakPtr<SctpDataChannelControllerInterface> controller,
                                 const std::string& label, bool connected_to_transport,
                                 const InternalDataChannelInit& config,
                                 Thread* /*signaling_thread*/, Thread* /*network_thread*/)
    // The threads are part of the factory's signature only: the channel runs on whatever thread
    // its controller calls it on, and its observer hears it there.
    : controller_(std::move(controller)),
      label_(label),
      connected_to_transport_(connected_to_transport),
      config_(config) {
    switch (config_.negotiated ? OpenHandshakeRole::kNone : config_.open_handshake_role) {
        case OpenHandshakeRole::kOpener:
            handshake_ = HandshakeState::kShouldSendOpen;
            break;
        case OpenHandshakeRole::kAcker:
            handshake_ = HandshakeState::kShouldSendAck;
            break;
        case OpenHandshakeRole::kNone:
            handshake_ = HandshakeState::kReady;
            break;
    }
}

SctpDataChannel::~SctpDataChannel() = default;

void SctpDataChannel::RegisterObserver(DataChannelObserver* observer) { observer_ = observer; }

void SctpDataChannel::UnregisterObserver() { observer_ = nullptr; }

void SctpDataChannel::OnTransportReady() {
    transport_ready_ = true;
    UpdateState();
    // This call also comes when a full transport has room again; UpdateState then does nothing on
    // an open channel and the flush is the part that matters.
    if (state_ == kOpen) FlushQueued();
}

void SctpDataChannel::UpdateState() {
    // Returning early is no failure: state_ and handshake_ stay as they are, so the next
    // OnTransportReady tries again. The same holds when the handshake message cannot be sent.
    if (state_ != kConnecting || !connected_to_transport_ || !transport_ready_ || config_.id < 0) {
        return;
    }
    if (handshake_ == HandshakeState::kShouldSendOpen) {
        DcepOpenMessage open;
        open.label = label_;
        open.protocol = config_.protocol;
        open.ordered = config_.ordered;
        open.max_retransmits = config_.maxRetransmits;
        open.max_retransmit_time_ms = config_.maxRetransmitTime;
        if (config_.priority) open.priority = config_.priority->value();
        if (!SendControlMessage(WriteDcepOpenMessage(open))) return;
        // Set before SetState, since the observer may call Send from OnStateChange and SendNow
        // reads handshake_ to force ordered delivery.
        handshake_ = HandshakeState::kWaitingForAck;
    } else if (handshake_ == HandshakeState::kShouldSendAck) {
        if (!SendControlMessage(WriteDcepAckMessage())) return;
        handshake_ = HandshakeState::kReady;
    }
    SetState(kOpen);
}

bool SctpDataChannel::SendControlMessage(const std::vector<uint8_t>& message) {
    SctpDataChannelControllerInterface* controller = controller_.get();
    if (!controller) return false;
    SendDataParams params;
    params.type = DataMessageType::kControl;
    // Control messages are always reliable and ordered (RFC 8832 6).
    params.ordered = true;
    const RTCError result = controller->SendData(
        StreamId(config_.id), params, CopyOnWriteBuffer(message.data(), message.size()));
    if (!result.ok()) {
        // A full transport reports ready again later; anything else is left to Close.
        if (result.type() != RTCErrorType::RESOURCE_EXHAUSTED) {
            RTC_LOG(LS_ERROR) << "Failed to send a control message on data channel " << config_.id
                              << ": " << result.message();
        }
        return false;
    }
    return true;
}

void SctpDataChannel::OnDataReceived(DataMessageType type, const CopyOnWriteBuffer& payload) {
    if (type == DataMessageType::kControl) {
        HandleControlMessage(payload);
        return;
    }
    if (state_ == kClosing || state_ == kClosed) return;
    // Data from the peer implies that it has our OPEN (RFC 8832 6).
    if (handshake_ == HandshakeState::kWaitingForAck) handshake_ = HandshakeState::kReady;
    if (observer_) observer_->OnMessage(DataBuffer(payload, type == DataMessageType::kBinary));
}

void SctpDataChannel::HandleControlMessage(const CopyOnWriteBuffer& payload) {
    // An ACK counts only while one is awaited. If data came first, OnDataReceived has already
    // moved handshake_ to kReady, and the late ACK ends in the warning below without any effect.
    if (handshake_ == HandshakeState::kWaitingForAck &&
        IsDcepAckMessage(payload.data(), payload.size())) {
        handshake_ = HandshakeState::kReady;
        RTC_LOG(LS_VERBOSE) << "Data channel " << config_.id << " received the open ACK";
        return;
    }
    RTC_LOG(LS_WARNING) << "Data channel " << config_.id << " ignores an unexpected control "
                        << "message of " << payload.size() << " bytes";
}

bool SctpDataChannel::Send(const DataBuffer& buffer) {
    if (state_ != kOpen) return false;
    // Messages already waiting must go first, so a new one joins the back even if the transport
    // has room by now.
    if (!queued_.empty()) {
        queued_.push_back(buffer);
        buffered_amount_ += buffer.size();
        return true;
    }
    bool blocked = false;
    if (SendNow(buffer, &blocked)) return true;
    if (!blocked) return false;
    queued_.push_back(buffer);
    buffered_amount_ += buffer.size();
    return true;
}

// `blocked` is written only when the controller refuses the message; with no controller it stays
// as the caller set it, so both callers start it at false.
bool SctpDataChannel::SendNow(const DataBuffer& buffer, bool* blocked) {
    SctpDataChannelControllerInterface* controller = controller_.get();
    if (!controller) return false;
    SendDataParams params;
    params.type = buffer.binary ? DataMessageType::kBinary : DataMessageType::kText;
    // Until the ACK or data from the peer arrives, even an unordered channel sends ordered, so
    // that no message can overtake the OPEN.
    params.ordered = config_.ordered || handshake_ == HandshakeState::kWaitingForAck;
    params.max_rtx_count = config_.maxRetransmits;
    params.max_rtx_ms = config_.maxRetransmitTime;
    const RTCError result = controller->SendData(StreamId(config_.id), params, buffer.data);
    if (result.ok()) {
        if (observer_) observer_->OnBufferedAmountChange(buffer.size());
        return true;
    }
    *blocked = result.type() == RTCErrorType::RESOURCE_EXHAUSTED;
    if (!*blocked) {
        RTC_LOG(LS_ERROR) << "Data channel " << config_.id
                          << " could not send a message: " << result.message();
    }
    return false;
}

void SctpDataChannel::FlushQueued() {
    // state_ is checked each round because the observer, called from SendNow, may close the
    // channel. With 10 and 20 bytes queued, buffered_amount_ goes from 30 to 20 as the first
    // message leaves; if the transport is full it returns to 30 and the message to the front,
    // which keeps the order.
    while (!queued_.empty() && state_ == kOpen) {
        // Out of the queue before it is sent, so that the observer, told of its leaving from
        // inside SendNow, sees the buffered amount without it.
        DataBuffer buffer = std::move(queued_.front());
        queued_.pop_front();
        buffered_amount_ -= buffer.size();
        bool blocked = false;
        if (!SendNow(buffer, &blocked) && blocked) {
            buffered_amount_ += buffer.size();
            queued_.push_front(std::move(buffer));
            return;
        }
        // A message the transport refused for good is dropped; the rest still go out.
    }
}

void SctpDataChannel::Close() {
    if (state_ == kClosing || state_ == kClosed) return;
    queued_.clear();
    buffered_amount_ = 0;
    // The queue is emptied first, so the observer sees a buffered amount of 0 in kClosing. A Close
    // it makes from inside this notice returns at once, as state_ has already changed.
    SetState(kClosing);
    SctpDataChannelControllerInterface* controller = controller_.get();
    if (controller && config_.id >= 0 && connected_to_transport_) {
        // Once the stream carried anything, the close completes when the peer answers our reset
        // with its own (OnClosingProcedureComplete); before that there is nothing to answer.
        const bool reset = controller->RemoveSctpDataStream(StreamId(config_.id)).ok();
        if (reset && transport_ready_) return;
    }
    // Reached with no controller, no stream id, no transport, a refused reset or a transport that
    // was never ready: there is no peer answer to wait for, so the channel closes at once.
    SetState(kClosed);
}

void SctpDataChannel::OnClosingProcedureStartedRemotely() {
    if (state_ == kClosing || state_ == kClosed) return;
    queued_.clear();
    buffered_amount_ = 0;
    SetState(kClosing);
}

void SctpDataChannel::OnClosingProcedureComplete() {
    if (state_ == kClosed) return;
    queued_.clear();
    buffered_amount_ = 0;
    SetState(kClosed);
}

void SctpDataChannel::OnTransportChannelClosed(RTCError error) {
    if (state_ == kClosed) return;
    // Stored before SetState so that an observer reading error() from OnStateChange finds it.
    // There is no kClosing step, as the transport that would carry a reset is gone.
    error_ = std::move(error);
    queued_.clear();
    buffered_amount_ = 0;
    SetState(kClosed);
}

void SctpDataChannel::SetState(DataState state) {
    // Repeating a state reports nothing. The observer hears first and the controller second, and
    // the controller is looked up only after the observer has run.
    if (state_ == state) return;
    state_ = state;
    if (observer_) observer_->OnStateChange();
    if (SctpDataChannelControllerInterface* controller = controller_.get()) {
        controller->OnChannelStateChanged(this, state_);
    }
}

}  // namespace webrtc
