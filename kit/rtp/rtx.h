#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>

#include "kit/rtp/rtp_packet_received.h"
#include "kit/rtp/rtp_packet_to_send.h"

namespace webrtc {

// Retransmissions in their own stream (RFC 4588): an RTX packet is the original with the RTX
// payload type, SSRC and sequence number, its payload prefixed by the original sequence number
// (OSN). Timestamp, marker, CSRCs and header extensions stay as they were.
class RtxSender {
public:
    // `rtx_payload_types` maps each media payload type to its RTX payload type (the "apt" of
    // the RTX codec points back at the media one).
    RtxSender(uint32_t rtx_ssrc, std::map<uint8_t, uint8_t> rtx_payload_types,
              uint16_t first_sequence_number);

    // The RTX packet resending `original`, or none when its payload type has no RTX payload
    // type or the result would be larger than `max_packet_size`. Takes the next RTX sequence
    // number only on success.
    std::optional<RtpPacketToSend> Wrap(const RtpPacketToSend& original,
                                        size_t max_packet_size = RtpPacketToSend::kDefaultCapacity);

    uint32_t ssrc() const { return ssrc_; }
    uint16_t next_sequence_number() const { return sequence_number_; }

private:
    uint32_t ssrc_;
    std::map<uint8_t, uint8_t> rtx_payload_types_;
    uint16_t sequence_number_;
};

// Turns received RTX packets back into the media packets they resend.
class RtxReceiver {
public:
    // `associated_payload_types` maps each RTX payload type to its media payload type.
    RtxReceiver(uint32_t media_ssrc, std::map<uint8_t, uint8_t> associated_payload_types);

    // The original packet (parsed with the RTX packet's extension map, its arrival time and
    // ECN kept), or none when the payload type is not an RTX one here or the payload holds no
    // OSN (padding-only RTX packets, sent to probe bandwidth, carry none).
    std::optional<RtpPacketReceived> Unwrap(const RtpPacketReceived& rtx) const;

private:
    uint32_t media_ssrc_;
    std::map<uint8_t, uint8_t> associated_payload_types_;
};

}  // namespace webrtc
