#pragma once

#include <deque>
#include <optional>
#include <string>

#include "kit/base/copy_on_write_buffer.h"
#include "kit/base/rtc_error.h"
#include "kit/base/scoped_refptr.h"
#include "kit/base/thread.h"
#include "kit/base/weak_ptr.h"
#include "kit/dtls/ssl_role.h"
#include "kit/sctp/data_channel_interface.h"
#include "kit/sctp/data_channel_types.h"

namespace webrtc {

class SctpDataChannel;

// Which side of the open handshake a channel plays: the opener sends DATA_CHANNEL_OPEN, the
// acker answers it; kNone for channels negotiated out of band.
enum class OpenHandshakeRole { kOpener, kAcker, kNone };

struct InternalDataChannelInit : public DataChannelInit {
    InternalDataChannelInit() = default;
    explicit InternalDataChannelInit(const DataChannelInit& base) : DataChannelInit(base) {}
    // Both limits at once, or an id outside the stream range, are refused.
    bool IsValid() const;

    OpenHandshakeRole open_handshake_role = OpenHandshakeRole::kOpener;
    // Picks the stream id's parity when no id is given; unused here, ids are always given.
    std::optional<SSLRole> fallback_ssl_role;
};

// What a data channel needs of whoever owns the SCTP transport.
class SctpDataChannelControllerInterface {
public:
    virtual RTCError SendData(StreamId sid, const SendDataParams& params,
                              const CopyOnWriteBuffer& payload) = 0;
    virtual RTCError AddSctpDataStream(StreamId sid, PriorityValue priority) = 0;
    virtual RTCError RemoveSctpDataStream(StreamId sid) = 0;
    virtual void OnChannelStateChanged(SctpDataChannel* channel,
                                       DataChannelInterface::DataState state) = 0;
    virtual size_t buffered_amount(StreamId sid) const = 0;
    virtual size_t buffered_amount_low_threshold(StreamId sid) const = 0;
    virtual void SetBufferedAmountLowThreshold(StreamId sid, uint64_t bytes) = 0;
    virtual ~SctpDataChannelControllerInterface() = default;
    virtual bool IsOkToCallOnTheNetworkThread() = 0;
};

// A data channel on one SCTP stream, with the open handshake of RFC 8832 as the kit plays it:
// the channel counts as open as soon as the transport is ready and its handshake message (OPEN
// from the opener, an unsolicited ACK from the acker) has been handed on; it does not wait for
// the peer's answer. Closing resets the stream (RFC 8831 6.7): the channel stays closing until
// the peer has reset its side too, which the controller reports. Used on the network thread
// only.
class SctpDataChannel : public DataChannelInterface {
public:
    // Null when `config` is not valid.
    static scoped_refptr<SctpDataChannel> Create(
        WeakPtr<SctpDataChannelControllerInterface> controller, const std::string& label,
        bool connected_to_transport, const InternalDataChannelInit& config,
        Thread* signaling_thread, Thread* network_thread);

    void RegisterObserver(DataChannelObserver* observer) override;
    void UnregisterObserver() override;
    std::string label() const override { return label_; }
    std::string protocol() const override { return config_.protocol; }
    int id() const override { return config_.id; }
    bool ordered() const override { return config_.ordered; }
    bool negotiated() const override { return config_.negotiated; }
    DataState state() const override { return state_; }
    RTCError error() const override { return error_; }
    uint64_t buffered_amount() const override { return buffered_amount_; }
    void Close() override;
    bool Send(const DataBuffer& buffer) override;

    // From the controller: a message on this channel's stream.
    void OnDataReceived(DataMessageType type, const CopyOnWriteBuffer& payload);
    // From the controller: the transport can take messages (first time, or again).
    void OnTransportReady();
    // From the controller: the transport is gone.
    void OnTransportChannelClosed(RTCError error);
    // From the controller: the peer has reset its side of the channel's stream, and ours is
    // being reset in answer: the channel is closing.
    void OnClosingProcedureStartedRemotely();
    // From the controller: both sides of the channel's stream are reset; the channel is closed.
    void OnClosingProcedureComplete();

protected:
    SctpDataChannel(WeakPtr<SctpDataChannelControllerInterface> controller,
                    const std::string& label, bool connected_to_transport,
                    const InternalDataChannelInit& config, Thread* signaling_thread,
                    Thread* network_thread);
    ~SctpDataChannel() override;

private:
    enum class HandshakeState { kNone, kShouldSendOpen, kShouldSendAck, kWaitingForAck, kReady };

    void HandleControlMessage(const CopyOnWriteBuffer& payload);
    bool SendControlMessage(const std::vector<uint8_t>& message);
    // Sends one message; false with `blocked` set when the transport is full.
    bool SendNow(const DataBuffer& buffer, bool* blocked);
    void FlushQueued();
    void UpdateState();
    void SetState(DataState state);

    WeakPtr<SctpDataChannelControllerInterface> controller_;
    const std::string label_;
    bool connected_to_transport_;
    InternalDataChannelInit config_;
    DataChannelObserver* observer_ = nullptr;
    DataState state_ = kConnecting;
    RTCError error_;
    HandshakeState handshake_;
    bool transport_ready_ = false;
    std::deque<DataBuffer> queued_;
    uint64_t buffered_amount_ = 0;
};

}  // namespace webrtc
