// Feeds arbitrary SCTP packets to one end (b) of an association set up afresh for each input, as
// if the other end (a) had sent them. The input is a sequence of packets, each preceded by a
// two-byte big-endian length. Every packet gets b's verification tag and a valid checksum, so that
// its chunks reach usrsctp's parsers, and every field that counts in sequence numbers carries an
// offset from where the association started: TSNs and re-configuration request numbers that a
// assigns count from a's initial TSN, those that name b's (acknowledgements, answers to b's
// requests) from b's. usrsctp draws both at random, and without that rewriting it drops every
// DATA and RE-CONFIG chunk of the input.
//
// b serves a data channel as a call does: its messages, stream resets and closing reach the
// channel, and control messages the DATA_CHANNEL_OPEN reader. After the set-up, b's packets go
// nowhere, so a never learns what the input said in its name.
#include <usrsctp.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/sctp/dcep_message.h"
#include "kit/sctp/sctp_association.h"
#include "kit/sctp/sctp_data_channel.h"

namespace {

using namespace webrtc;
using Bytes = std::vector<uint8_t>;

constexpr size_t kCommonHeaderSize = 12;
constexpr size_t kChunkHeaderSize = 4;
constexpr int kChannelId = 0;

uint32_t ReadU32(const uint8_t* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

void WriteU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Chunk types and the RE-CONFIG parameters whose sequence numbers are rewritten.
enum : uint8_t {
    kData = 0,
    kInit = 1,
    kInitAck = 2,
    kSack = 3,
    kShutdown = 7,
    kEcne = 12,
    kCwr = 13,
    kNrSack = 16,
    kIData = 64,
    kReconfig = 130,
    kForwardTsn = 192,
};
enum : uint16_t {
    kOutgoingResetRequest = 13,
    kIncomingResetRequest = 14,
    kTsnResetRequest = 15,
    kReconfigResponse = 16,
    kAddOutgoingStreams = 17,
    kAddIncomingStreams = 18,
};

// The initial TSN that an INIT or INIT-ACK announces (chunks never bundled with others).
std::optional<uint32_t> InitialTsn(const uint8_t* data, size_t size) {
    constexpr size_t kInitialTsnOffset = kCommonHeaderSize + 16;
    if (size < kInitialTsnOffset + 4) return std::nullopt;
    const uint8_t type = data[kCommonHeaderSize];
    if (type != kInit && type != kInitAck) return std::nullopt;
    return ReadU32(data + kInitialTsnOffset);
}

// Adds a base to the sequence numbers of one packet from a; `a` and `b` are the two ends'
// initial TSNs, which are also where their re-configuration request numbers start.
class SequenceRewriter {
public:
    SequenceRewriter(uint32_t a, uint32_t b) : a_(a), b_(b) {}

    void Rewrite(Bytes& packet) const {
        size_t at = kCommonHeaderSize;
        while (at + kChunkHeaderSize <= packet.size()) {
            const size_t length = packet[at + 2] << 8 | packet[at + 3];
            if (length < kChunkHeaderSize) return;
            const size_t end = std::min(packet.size(), at + length);
            RewriteChunk(packet, packet[at], at, end);
            at += (length + 3) & ~size_t{3};
        }
    }

private:
    static void Add(Bytes& packet, size_t at, size_t end, uint32_t base) {
        if (at + 4 <= end) WriteU32(packet.data() + at, ReadU32(packet.data() + at) + base);
    }

    void RewriteChunk(Bytes& p, uint8_t type, size_t at, size_t end) const {
        switch (type) {
            case kData:
            case kIData:
            case kForwardTsn:
            case kCwr:
                Add(p, at + 4, end, a_);
                return;
            case kShutdown:
            case kEcne:
                Add(p, at + 4, end, b_);
                return;
            case kSack:
            case kNrSack: {
                Add(p, at + 4, end, b_);
                if (at + 16 > end) return;
                // Gap blocks count from the cumulative ack; duplicate TSNs are b's own.
                const size_t gaps = p[at + 12] << 8 | p[at + 13];
                const size_t duplicates = p[at + 14] << 8 | p[at + 15];
                for (size_t i = 0; i < duplicates; ++i) Add(p, at + 16 + 4 * (gaps + i), end, b_);
                return;
            }
            case kReconfig:
                for (size_t param = at + 4; param + 4 <= end;) {
                    const size_t length = p[param + 2] << 8 | p[param + 3];
                    if (length < 4) return;
                    RewriteParameter(p, p[param] << 8 | p[param + 1], param,
                                     std::min(end, param + length));
                    param += (length + 3) & ~size_t{3};
                }
                return;
            default:
                return;
        }
    }

    void RewriteParameter(Bytes& p, uint16_t type, size_t at, size_t end) const {
        switch (type) {
            case kOutgoingResetRequest:
                Add(p, at + 4, end, a_);   // request number
                Add(p, at + 8, end, b_);   // the request of b this answers
                Add(p, at + 12, end, a_);  // sender's last assigned TSN
                return;
            case kIncomingResetRequest:
            case kTsnResetRequest:
            case kAddOutgoingStreams:
            case kAddIncomingStreams:
                Add(p, at + 4, end, a_);
                return;
            case kReconfigResponse:
                Add(p, at + 4, end, b_);
                Add(p, at + 12, end, a_);  // sender's next TSN
                Add(p, at + 16, end, b_);  // receiver's next TSN
                return;
            default:
                return;
        }
    }

    uint32_t a_, b_;
};

// Sends b's channel messages on b's association, as the SCTP transport does for a call.
class Controller : public SctpDataChannelControllerInterface {
public:
    explicit Controller(SctpAssociation* association) : association_(association) {}

    RTCError SendData(StreamId sid, const SendDataParams& params,
                      const CopyOnWriteBuffer& payload) override {
        switch (association_->Send(sid.stream_id_int(), params, payload.data(), payload.size())) {
            case SctpAssociation::SendResult::kSuccess:
                return RTCError::OK();
            case SctpAssociation::SendResult::kWouldBlock:
                return RTCError(RTCErrorType::RESOURCE_EXHAUSTED, "full");
            default:
                return RTCError(RTCErrorType::NETWORK_ERROR, "not sent");
        }
    }
    RTCError AddSctpDataStream(StreamId, PriorityValue) override { return RTCError::OK(); }
    RTCError RemoveSctpDataStream(StreamId sid) override {
        return association_->ResetStream(sid.stream_id_int())
                   ? RTCError::OK()
                   : RTCError(RTCErrorType::INVALID_STATE, "not reset");
    }
    void OnChannelStateChanged(SctpDataChannel*, DataChannelInterface::DataState) override {}
    size_t buffered_amount(StreamId) const override { return 0; }
    size_t buffered_amount_low_threshold(StreamId) const override { return 0; }
    void SetBufferedAmountLowThreshold(StreamId, uint64_t) override {}
    bool IsOkToCallOnTheNetworkThread() override { return true; }

    WeakPtrFactory<SctpDataChannelControllerInterface> weak_factory{this};

private:
    SctpAssociation* association_;
};

// A channel that is closing or closed hands nothing more to its user.
class Observer : public DataChannelObserver {
public:
    explicit Observer(const DataChannelInterface* channel) : channel_(channel) {}
    void OnStateChange() override {}
    void OnMessage(const DataBuffer&) override {
        const DataChannelInterface::DataState state = channel_->state();
        if (state == DataChannelInterface::kClosing || state == DataChannelInterface::kClosed) {
            __builtin_trap();
        }
    }

private:
    const DataChannelInterface* channel_;
};

void CheckOpenMessage(const std::vector<uint8_t>& message) {
    const std::optional<DcepOpenMessage> open =
        ParseDcepOpenMessage(message.data(), message.size());
    if (!open) return;
    // What the reader took must be written back so that it reads the same.
    const std::vector<uint8_t> written = WriteDcepOpenMessage(*open);
    const std::optional<DcepOpenMessage> again =
        ParseDcepOpenMessage(written.data(), written.size());
    if (!again || again->label != open->label || again->protocol != open->protocol ||
        again->ordered != open->ordered || again->max_retransmits != open->max_retransmits ||
        again->max_retransmit_time_ms != open->max_retransmit_time_ms ||
        again->priority != open->priority) {
        __builtin_trap();
    }
}

class Pair {
public:
    Pair() {
        a_ = std::make_unique<SctpAssociation>(Callbacks(&to_b_, &a_initial_tsn_));
        b_ = std::make_unique<SctpAssociation>(Callbacks(&to_a_, &b_initial_tsn_));
        controller_ = std::make_unique<Controller>(b_.get());
        InternalDataChannelInit init;
        init.id = kChannelId;
        init.open_handshake_role = OpenHandshakeRole::kOpener;
        channel_ = SctpDataChannel::Create(controller_->weak_factory.GetWeakPtr(), "data", true,
                                           init, nullptr, nullptr);
        observer_ = std::make_unique<Observer>(channel_.get());
        channel_->RegisterObserver(observer_.get());
        // As many streams as the SCTP transport announces: 65535 would make every pair slow.
        SctpAssociation::Options options;
        options.max_outbound_streams = 1024;
        options.max_inbound_streams = 1024;
        a_->Start(options);
        b_->Start(options);
        Pump();
        set_up_ = true;
    }

    ~Pair() {
        channel_->UnregisterObserver();
        controller_->weak_factory.InvalidateWeakPtrs();
        channel_ = nullptr;
    }

    bool usable() const {
        return b_->connected() && to_b_tag_.size() == 4 && a_initial_tsn_ && b_initial_tsn_;
    }

    void Feed(Bytes packet) {
        SequenceRewriter(*a_initial_tsn_, *b_initial_tsn_).Rewrite(packet);
        std::memcpy(packet.data() + 4, to_b_tag_.data(), 4);
        std::memset(packet.data() + 8, 0, 4);
        const uint32_t crc = usrsctp_crc32c(packet.data(), packet.size());
        std::memcpy(packet.data() + 8, &crc, 4);
        b_->HandlePacket(packet.data(), packet.size());
    }

private:
    SctpAssociation::Callbacks Callbacks(std::deque<Bytes>* out,
                                         std::optional<uint32_t>* initial_tsn) {
        SctpAssociation::Callbacks callbacks;
        callbacks.send_packet = [this, out, initial_tsn](const uint8_t* data, size_t size) {
            if (set_up_ || size < kCommonHeaderSize) return;
            if (std::optional<uint32_t> tsn = InitialTsn(data, size)) *initial_tsn = tsn;
            if (out == &to_b_) to_b_tag_.assign(data + 4, data + 8);
            out->emplace_back(data, data + size);
        };
        if (out == &to_b_) return callbacks;  // a's own events play no part
        callbacks.message = [this](int, DataMessageType type, Bytes message) {
            if (message.size() > b_->max_message_size()) __builtin_trap();
            if (type == DataMessageType::kControl) CheckOpenMessage(message);
            channel_->OnDataReceived(type, CopyOnWriteBuffer(message.data(), message.size()));
        };
        callbacks.ready_to_send = [this] { channel_->OnTransportReady(); };
        callbacks.closed = [this](std::string reason) {
            channel_->OnTransportChannelClosed(RTCError(RTCErrorType::NETWORK_ERROR, reason));
        };
        callbacks.stream_closing = [this](int sid) {
            if (sid == kChannelId) channel_->OnClosingProcedureStartedRemotely();
        };
        callbacks.stream_closed = [this](int sid) {
            if (sid == kChannelId) channel_->OnClosingProcedureComplete();
        };
        return callbacks;
    }

    void Pump() {
        for (int i = 0; i < 1000 && (!to_a_.empty() || !to_b_.empty()); ++i) {
            if (!to_a_.empty()) {
                Bytes p = std::move(to_a_.front());
                to_a_.pop_front();
                a_->HandlePacket(p.data(), p.size());
            }
            if (!to_b_.empty()) {
                Bytes p = std::move(to_b_.front());
                to_b_.pop_front();
                b_->HandlePacket(p.data(), p.size());
            }
        }
        to_a_.clear();
        to_b_.clear();
    }

    bool set_up_ = false;
    std::deque<Bytes> to_a_, to_b_;
    Bytes to_b_tag_;
    std::optional<uint32_t> a_initial_tsn_, b_initial_tsn_;
    std::unique_ptr<Controller> controller_;
    scoped_refptr<SctpDataChannel> channel_;
    std::unique_ptr<Observer> observer_;
    // Destroyed first: their last words (ABORTs) reach callbacks that use the members above.
    std::unique_ptr<SctpAssociation> a_, b_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Pair pair;
    if (!pair.usable()) __builtin_trap();
    size_t at = 0;
    while (at + 2 <= size && pair.usable()) {
        const size_t length = std::min<size_t>(size - at - 2, data[at] << 8 | data[at + 1]);
        if (length >= kCommonHeaderSize) pair.Feed(Bytes(data + at + 2, data + at + 2 + length));
        at += 2 + length;
    }
    return 0;
}
