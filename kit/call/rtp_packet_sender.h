// What a send stream hands its RTP packets to when it sends through a Call: the pacer, which
// sends them on through the stream's transport in its own time, numbering them for
// transport-wide congestion control on the way.
#ifndef KIT_CALL_RTP_PACKET_SENDER_H_
#define KIT_CALL_RTP_PACKET_SENDER_H_

#include <memory>
#include <vector>

#include "kit/cc/pacing_controller.h"
#include "kit/rtp/rtp_packet_to_send.h"

namespace webrtc {

class RtpPacketSender {
public:
    virtual ~RtpPacketSender() = default;
    // Any thread. The packets' extension map must stay alive as long as this sender does.
    // A packet whose map has the transport-wide sequence number or the absolute send time gets
    // them written when it leaves.
    virtual void EnqueuePackets(std::vector<std::unique_ptr<RtpPacketToSend>> packets,
                                RtpPacketMediaType type) = 0;
};

}  // namespace webrtc

#endif  // KIT_CALL_RTP_PACKET_SENDER_H_
