/*
 * Completes a packet at the moment it leaves, writing only header extensions it already carries,
 * and describes it to the transport in matching options.
 */
#include "kit/call/rtp_packet_sender.h"

#include "kit/rtp/rtp_header_extensions.h"

namespace webrtc {

RtpPacketOptions PrepareForSending(RtpPacketToSend& packet,
                                   TransportSequenceNumberAllocator* numbers, Timestamp now,
                                   bool retransmission) {
    RtpPacketOptions options;
    options.is_retransmit = retransmission;
    options.included_in_allocation = true;
    if (packet.HasExtension(AbsoluteSendTime::kId)) {
        packet.SetExtension<AbsoluteSendTime>(AbsoluteSendTime::To24Bits(now));
    }
    // Allocate only once the packet can carry the number: one spent on a packet without the
    // extension would look like a loss in the feedback.
    if (numbers != nullptr && packet.HasExtension(TransportSequenceNumber::kId)) {
        options.packet_id = numbers->Allocate();
        options.included_in_feedback = true;
        // The header holds just the low 16 bits, so 65537 goes out as 1, while packet_id keeps the
        // number as allocated.
        packet.SetExtension<TransportSequenceNumber>(static_cast<uint16_t>(options.packet_id));
    }
    return options;
}

}  // namespace webrtc
