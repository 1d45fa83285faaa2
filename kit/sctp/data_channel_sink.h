#pragma once

#include <cstddef>

#include "kit/base/copy_on_write_buffer.h"
#include "kit/base/rtc_error.h"
#include "kit/sctp/data_channel_types.h"

namespace webrtc {

// What an SCTP transport tells its user, on the network thread.
class DataChannelSink {
public:
    virtual ~DataChannelSink() = default;

    virtual void OnDataReceived(int channel_id, DataMessageType type,
                                const CopyOnWriteBuffer& buffer) = 0;
    // The association is up, or can take messages again after a send was refused as blocked.
    virtual void OnReadyToSend() = 0;
    virtual void OnTransportClosed(RTCError error) = 0;
    // The peer started closing a channel; our side is closing too.
    virtual void OnChannelClosing(int channel_id) = 0;
    // Both directions of the channel's stream are reset.
    virtual void OnChannelClosed(int channel_id) = 0;
    virtual void OnBufferedAmountLow(int channel_id) = 0;
    virtual void OnTransportConnected() = 0;
    virtual void OnMaxMessageSize(size_t max_message_size) = 0;
};

}  // namespace webrtc
