// What a media stream sends its RTP and RTCP through (the connection's RTP transport, or a test's
// simulated network).
#ifndef KIT_CALL_TRANSPORT_H_
#define KIT_CALL_TRANSPORT_H_

#include <cstdint>
#include <span>

namespace webrtc {

// What the sender knows about one RTP packet beyond its bytes. (The socket-level PacketOptions
// of kit/net carries the id and the two flags on to the sent-packet notice.)
struct RtpPacketOptions {
    // The packet's transport-wide sequence number, by which congestion control matches
    // feedback and sent-packet notices to it; -1 for none.
    int64_t packet_id = -1;
    bool is_retransmit = false;
    // Whether the peer will report the packet in transport-wide feedback.
    bool included_in_feedback = false;
    // Whether the packet counts against the bitrate allocated to media.
    bool included_in_allocation = false;
};

class Transport {
public:
    // False when the packet could not be handed on (the transport is not writable).
    virtual bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) = 0;
    virtual bool SendRtcp(std::span<const uint8_t> packet) = 0;

protected:
    virtual ~Transport() = default;
};

}  // namespace webrtc

#endif  // KIT_CALL_TRANSPORT_H_
