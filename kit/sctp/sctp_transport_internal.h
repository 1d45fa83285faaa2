#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "kit/base/copy_on_write_buffer.h"
#include "kit/base/rtc_error.h"
#include "kit/sctp/data_channel_sink.h"
#include "kit/sctp/data_channel_types.h"

namespace webrtc {

class DtlsTransportInternal;

// How to start an association (RFC 8841 defaults: port 5000 on both sides).
struct SctpOptions {
    int local_port = 5000;
    int remote_port = 5000;
    int max_message_size = 262144;
    // The most outgoing streams the association may have. It announces only as many as the
    // streams opened before it starts need (at least 1024), and accepts as many incoming ones,
    // as each one costs memory at once.
    int max_num_outgoing_streams = 65535;
    // INIT chunks of an association negotiated beforehand; unsupported, must stay empty.
    std::optional<std::vector<uint8_t>> local_init;
    std::optional<std::vector<uint8_t>> remote_init;
};

// An SCTP association for data channels over a DTLS transport (RFC 8261). Used on the network
// thread; the sink hears from it there.
class SctpTransportInternal {
public:
    virtual ~SctpTransportInternal() = default;

    virtual void SetDataChannelSink(DataChannelSink* sink) = 0;
    virtual void SetDtlsTransport(DtlsTransportInternal* transport) = 0;
    // Starts the association once the DTLS transport is writable (at once if it already is).
    virtual bool Start(const SctpOptions& options) = 0;
    virtual bool OpenStream(int sid, PriorityValue priority) = 0;
    // Closes a stream: our outgoing side is reset and the peer answers (RFC 8831 6.7).
    virtual bool ResetStream(int sid) = 0;
    // RESOURCE_EXHAUSTED when the association's buffer is full: OnReadyToSend follows later.
    // Other errors are final for that message.
    virtual RTCError SendData(int sid, const SendDataParams& params,
                              const CopyOnWriteBuffer& payload) = 0;
    virtual bool ReadyToSendData() = 0;
    // Bytes sent on a stream that the peer has not acknowledged yet. usrsctp tells only when
    // everything sent has been acknowledged, so the amount grows with every message and falls
    // to 0 at that moment; the sink's OnBufferedAmountLow follows when it falls from above the
    // stream's threshold (0 until set) to at most it.
    virtual size_t buffered_amount(int sid) const = 0;
    virtual size_t buffered_amount_low_threshold(int sid) const = 0;
    virtual void SetBufferedAmountLowThreshold(int sid, size_t bytes) = 0;
    virtual int max_message_size() const = 0;
    virtual std::optional<int> max_outbound_streams() const = 0;
    virtual std::optional<int> max_inbound_streams() const = 0;
};

}  // namespace webrtc
