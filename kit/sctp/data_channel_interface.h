#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kit/base/copy_on_write_buffer.h"
#include "kit/base/ref_count.h"
#include "kit/base/rtc_error.h"
#include "kit/sctp/data_channel_types.h"

namespace webrtc {

// One message on a data channel.
struct DataBuffer {
    DataBuffer(const CopyOnWriteBuffer& data, bool binary) : data(data), binary(binary) {}
    explicit DataBuffer(const std::string& text)
        : data(text.data(), text.size()), binary(false) {}
    size_t size() const { return data.size(); }

    CopyOnWriteBuffer data;
    bool binary;
};

// Receives a data channel's state changes and messages.
class DataChannelObserver {
public:
    virtual void OnStateChange() = 0;
    virtual void OnMessage(const DataBuffer& buffer) = 0;
    virtual void OnBufferedAmountChange(uint64_t /*sent_data_size*/) {}

protected:
    virtual ~DataChannelObserver() = default;
};

// How an application asks for a channel (RFC 8831 6.4).
struct DataChannelInit {
    bool ordered = true;
    std::optional<int> maxRetransmitTime;
    std::optional<int> maxRetransmits;
    std::string protocol;
    // Negotiated out of band: no open handshake on the wire.
    bool negotiated = false;
    int id = -1;
    std::optional<PriorityValue> priority;
};

class DataChannelInterface : public RefCountInterface {
public:
    enum DataState { kConnecting, kOpen, kClosing, kClosed };

    static const char* DataStateString(DataState state);

    virtual void RegisterObserver(DataChannelObserver* observer) = 0;
    virtual void UnregisterObserver() = 0;
    virtual std::string label() const = 0;
    virtual std::string protocol() const = 0;
    virtual int id() const = 0;
    virtual bool ordered() const = 0;
    virtual bool negotiated() const = 0;
    virtual DataState state() const = 0;
    virtual RTCError error() const = 0;
    virtual uint64_t buffered_amount() const = 0;
    virtual void Close() = 0;
    // False when the channel is not open or the message could not be handed on.
    virtual bool Send(const DataBuffer& buffer) = 0;

protected:
    ~DataChannelInterface() override = default;
};

}  // namespace webrtc
