// Where a video send stream puts its packets when something paces them (the call's pacer):
// the packets are whole but for the two header extensions that only the moment of sending can
// fill, the transport-wide sequence number and the absolute send time. Whoever finally sends a
// packet fills them with PrepareForSending and hands it to the Transport with the options it
// returns. Without a packet sender a stream does the same at once.
#ifndef KIT_CALL_RTP_PACKET_SENDER_H_
#define KIT_CALL_RTP_PACKET_SENDER_H_

#include <memory>
#include <vector>

#include "kit/base/timestamp.h"
#include "kit/call/transport.h"
#include "kit/call/transport_sequence_number.h"
#include "kit/rtp/rtp_packet_to_send.h"

namespace webrtc {

class RtpPacketSender {
public:
    struct Packet {
        std::unique_ptr<RtpPacketToSend> packet;
        // A resend answering a NACK (an RTX packet, or the original again without RTX).
        bool retransmission = false;
    };

    // Called on the sending stream's encoder thread or on the thread that delivered a NACK;
    // the packets of one call go out in their order.
    virtual void EnqueuePackets(std::vector<Packet> packets) = 0;

protected:
    virtual ~RtpPacketSender() = default;
};

// Stamps the absolute send time (when the packet has room for it) and, when `numbers` is given
// and the packet has room for one, the next transport-wide sequence number; returns the
// options the Transport wants with the packet.
RtpPacketOptions PrepareForSending(RtpPacketToSend& packet,
                                   TransportSequenceNumberAllocator* numbers, Timestamp now,
                                   bool retransmission);

}  // namespace webrtc

#endif  // KIT_CALL_RTP_PACKET_SENDER_H_
