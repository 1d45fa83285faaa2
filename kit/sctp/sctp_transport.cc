/*
 * Runs one usrsctp association over a DTLS transport and reports to a sink. The association starts
 * when Start has been called and the DTLS transport is writable, whichever comes last, so Start,
 * SetDtlsTransport and the writable notice all lead to MaybeStartAssociation. Inbound packets go
 * from OnPacket into the association and come back as callbacks that call the sink; outbound
 * messages go from SendData into the association and leave through SendPacket. open_streams_
 * decides which ids may send, and buffered_ counts the bytes sent per stream until OnSenderDry
 * clears them.
 */
#include "kit/sctp/sctp_transport.h"

#include <algorithm>
#include <vector>

#include "kit/base/logging.h"
#include "kit/dtls/dtls_transport_internal.h"

namespace webrtc {
namespace {

// usrsctp allocates and initializes every stream an association announces, outgoing at the
// start and incoming once the peer's count is known (tens of bytes each): 65535 of them cost
// megabytes and, where first touching memory is slow, tens of milliseconds on the way to an open
// channel. So the association announces this many, or enough for the highest stream opened
// before it starts, up to the maximum asked for. Data channels use the lowest stream ids.
constexpr int kUsualOutboundStreams = 1024;

}  // namespace

SctpTransport::SctpTransport(const Environment&, Thread* network_thread,
                             DtlsTransportInternal* transport)
    : network_thread_(network_thread) {
    SetDtlsTransport(transport);
}

SctpTransport::~SctpTransport() {
    // The association goes first, as its callbacks use this object and the DTLS transport; only
    // then are the subscriptions, which capture this, removed.
    association_.reset();
    SetDtlsTransport(nullptr);
}

void SctpTransport::SetDtlsTransport(DtlsTransportInternal* transport) {
    if (transport == dtls_transport_) return;
    if (dtls_transport_) {
        dtls_transport_->DeregisterReceivedPacketCallback(this);
        dtls_transport_->UnsubscribeWritableState(this);
    }
    // An association already running is kept across the change and sends through the new
    // transport; with null its packets are dropped in SendPacket.
    dtls_transport_ = transport;
    if (!transport) return;
    transport->RegisterReceivedPacketCallback(
        this, [this](PacketTransportInternal*, const ReceivedIpPacket& packet) { OnPacket(packet); });
    transport->SubscribeWritableState(this, [this](PacketTransportInternal*) { OnWritableState(); });
    MaybeStartAssociation();
}

bool SctpTransport::Start(const SctpOptions& options) {
    if (options.local_init || options.remote_init) {
        RTC_LOG(LS_ERROR) << "Pre-negotiated SCTP associations are not supported";
        return false;
    }
    // Only the first accepted call sets options_; a later one changes nothing and just tells
    // whether its ports match.
    if (start_requested_) {
        // The association keeps the ports it started with.
        return options.local_port == options_.local_port &&
               options.remote_port == options_.remote_port;
    }
    options_ = options;
    start_requested_ = true;
    MaybeStartAssociation();
    return true;
}

void SctpTransport::OnWritableState() { MaybeStartAssociation(); }

void SctpTransport::MaybeStartAssociation() {
    if (association_ || !start_requested_ || !dtls_transport_ || !dtls_transport_->writable()) {
        return;
    }
    SctpAssociation::Callbacks callbacks;
    // wakeup can run on a usrsctp thread, so it uses only its copies of the flag and the thread.
    // The transport itself is reached inside the posted task, which SafeTask skips once safety_ is
    // gone.
    scoped_refptr<PendingTaskSafetyFlag> flag = safety_.flag();
    Thread* thread = network_thread_;
    callbacks.wakeup = [flag, thread, this] {
        thread->PostTask(SafeTask(flag, [this] {
            if (association_) association_->Poll();
        }));
    };
    callbacks.send_packet = [this](const uint8_t* data, size_t size) { SendPacket(data, size); };
    callbacks.message = [this](int sid, DataMessageType type, std::vector<uint8_t> message) {
        if (sink_) sink_->OnDataReceived(sid, type, CopyOnWriteBuffer(message));
    };
    callbacks.connected = [this] {
        RTC_LOG(LS_INFO) << "SCTP association established";
        if (sink_) {
            sink_->OnTransportConnected();
            sink_->OnMaxMessageSize(static_cast<size_t>(options_.max_message_size));
        }
    };
    callbacks.ready_to_send = [this] {
        ready_to_send_ = true;
        if (sink_) sink_->OnReadyToSend();
    };
    callbacks.closed = [this](std::string reason) {
        RTC_LOG(LS_WARNING) << "SCTP association closed: " << reason;
        ready_to_send_ = false;
        if (sink_) sink_->OnTransportClosed(RTCError(RTCErrorType::NETWORK_ERROR, reason));
    };
    callbacks.stream_closing = [this](int sid) {
        if (sink_) sink_->OnChannelClosing(sid);
    };
    callbacks.stream_closed = [this](int sid) {
        // Forgotten before the sink hears of it, so that reopening the same id from inside the
        // notice begins with a fresh count and threshold.
        open_streams_.erase(sid);
        buffered_.erase(sid);
        if (sink_) sink_->OnChannelClosed(sid);
    };
    callbacks.sender_dry = [this] { OnSenderDry(); };
    association_ = std::make_unique<SctpAssociation>(std::move(callbacks));
    SctpAssociation::Options options;
    options.local_port = options_.local_port;
    options.remote_port = options_.remote_port;
    options.max_message_size = static_cast<size_t>(options_.max_message_size);
    options.max_outbound_streams = AnnouncedOutboundStreams();
    // A data channel is the pair of streams with one id: a stream we cannot answer on is of no
    // use inbound either.
    options.max_inbound_streams = options.max_outbound_streams;
    // association_ is set even when the start fails, so later writable notices do not try again;
    // the sink gets the failure as a closed transport.
    if (!association_->Start(options)) {
        RTC_LOG(LS_ERROR) << "Could not start the SCTP association";
        if (sink_) {
            sink_->OnTransportClosed(
                RTCError(RTCErrorType::INTERNAL_ERROR, "could not start the SCTP association"));
        }
    }
}

void SctpTransport::OnPacket(const ReceivedIpPacket& packet) {
    // Only what DTLS decrypted is SCTP; SRTP shares the transport.
    if (packet.decryption_info() != ReceivedIpPacket::kDtlsDecrypted || !association_) return;
    association_->HandlePacket(packet.payload().data(), packet.payload().size());
}

void SctpTransport::SendPacket(const uint8_t* data, size_t size) {
    if (!dtls_transport_ || !dtls_transport_->writable()) return;  // SCTP retransmits
    dtls_transport_->SendPacket(reinterpret_cast<const char*>(data), size, PacketOptions(), 0);
}

int SctpTransport::AnnouncedOutboundStreams() const {
    // The set is sorted, so its last element is the highest id. With nothing open the result is
    // max(1024, 0) = 1024; with id 1500 open it is 1501, as ids count from 0; a maximum of 100
    // caps either at 100.
    const int highest_open = open_streams_.empty() ? -1 : *open_streams_.rbegin();
    return std::min(options_.max_num_outgoing_streams,
                    std::max(kUsualOutboundStreams, highest_open + 1));
}

bool SctpTransport::OpenStream(int sid, PriorityValue) {
    // Before the association starts any stream up to the maximum can still be announced; after,
    // only those the association has.
    const int limit = association_ ? association_->outbound_streams().value_or(
                                         association_->announced_outbound_streams())
                                   : options_.max_num_outgoing_streams;
    // With a limit of 1024, id 1023 is accepted and 1024 refused. Opening an open stream again
    // succeeds and changes nothing.
    if (sid < 0 || sid >= limit) return false;
    open_streams_.insert(sid);
    return true;
}

bool SctpTransport::ResetStream(int sid) {
    if (open_streams_.count(sid) == 0) return false;
    // On a connected association the id stays in open_streams_ until stream_closed reports the
    // end. Otherwise there is no peer to answer, so the stream is gone at once and the sink gets
    // no notice.
    if (association_ && association_->connected()) return association_->ResetStream(sid);
    // Nothing was ever sent on it.
    open_streams_.erase(sid);
    return true;
}

RTCError SctpTransport::SendData(int sid, const SendDataParams& params,
                                 const CopyOnWriteBuffer& payload) {
    if (payload.size() > static_cast<size_t>(options_.max_message_size)) {
        return RTCError(RTCErrorType::INVALID_RANGE, "Message is larger than the maximum size");
    }
    if (open_streams_.count(sid) == 0) {
        return RTCError(RTCErrorType::INVALID_PARAMETER, "Stream is not open");
    }
    if (!association_ || !association_->connected()) {
        return RTCError(RTCErrorType::INVALID_STATE, "SCTP association is not established");
    }
    // Only accepted messages are counted. kWouldBlock is the temporary refusal: it clears
    // ready_to_send_ until the ready_to_send callback sets it again, and the caller has to offer
    // the same message once more.
    switch (association_->Send(sid, params, payload.data(), payload.size())) {
        case SctpAssociation::SendResult::kSuccess:
            buffered_[sid].amount += payload.size();
            return RTCError::OK();
        case SctpAssociation::SendResult::kWouldBlock:
            ready_to_send_ = false;
            return RTCError(RTCErrorType::RESOURCE_EXHAUSTED, "SCTP send buffer is full");
        case SctpAssociation::SendResult::kTooLarge:
            return RTCError(RTCErrorType::INVALID_RANGE, "Message is larger than the maximum size");
        case SctpAssociation::SendResult::kNotConnected:
            return RTCError(RTCErrorType::INVALID_STATE, "SCTP association is not established");
        case SctpAssociation::SendResult::kError:
            break;
    }
    return RTCError(RTCErrorType::NETWORK_ERROR, "SCTP send failed");
}

size_t SctpTransport::buffered_amount(int sid) const {
    const auto it = buffered_.find(sid);
    return it == buffered_.end() ? 0 : it->second.amount;
}

size_t SctpTransport::buffered_amount_low_threshold(int sid) const {
    const auto it = buffered_.find(sid);
    return it == buffered_.end() ? 0 : it->second.low_threshold;
}

void SctpTransport::SetBufferedAmountLowThreshold(int sid, size_t bytes) {
    // Creates the entry if needed, so a threshold can be set before anything is sent; later sends
    // raise only the amount.
    buffered_[sid].low_threshold = bytes;
}

void SctpTransport::OnSenderDry() {
    std::vector<int> low;
    // All amounts are zeroed before the first notice, so bytes sent from inside one are counted
    // afresh, and changes to buffered_ cannot disturb this loop. With a threshold of 100, a stream
    // at 300 is reported and one at exactly 100 is not, as it was not above it.
    for (auto& [sid, buffer] : buffered_) {
        if (buffer.amount > buffer.low_threshold) low.push_back(sid);
        buffer.amount = 0;
    }
    // The sink may send again from inside the notice.
    for (int sid : low) {
        if (sink_) sink_->OnBufferedAmountLow(sid);
    }
}

std::optional<int> SctpTransport::max_outbound_streams() const {
    // Empty before the association exists, and after that for as long as the association itself
    // has no count to give.
    return association_ ? association_->outbound_streams() : std::nullopt;
}

std::optional<int> SctpTransport::max_inbound_streams() const {
    return association_ ? association_->inbound_streams() : std::nullopt;
}

std::unique_ptr<SctpTransportInternal> SctpTransportFactory::CreateSctpTransport(
    const Environment& env, DtlsTransportInternal* transport) {
    return std::make_unique<SctpTransport>(env, network_thread_, transport);
}

}  // namespace webrtc
