#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "kit/rtp/rtp_format_video_header.h"
#include "kit/rtp/rtp_packet_to_send.h"

namespace webrtc {

// How much payload each packet of a frame may carry. The first and last packets (and a frame's
// only packet) may have to leave room for header extensions the others do not carry.
struct PayloadSizeLimits {
    size_t max_payload_len = 1200;
    size_t first_packet_reduction_len = 0;
    size_t last_packet_reduction_len = 0;
    // For a frame sent in a single packet, instead of the two above.
    size_t single_packet_reduction_len = 0;
};

// Turns one encoded frame into RTP payloads with the codec's payload header, each within the
// size limits, the marker bit on the frame's last packet. The frame's bytes are read while the
// packetizer lives and must stay valid until then.
//
//   auto packetizer = RtpPacketizer::Create(kVideoCodecVP8, frame, limits, header);
//   while (true) {
//       RtpPacketToSend packet = MakeHeaderFor(frame);
//       if (!packetizer->NextPacket(&packet)) break;
//       history.PutRtpPacket(packet, now);
//   }
class RtpPacketizer {
public:
    // Null when the codec has no packetizer here or the frame cannot be sent within the
    // limits (an empty frame, limits too small for the payload header, an H.264 frame without
    // a start code).
    static std::unique_ptr<RtpPacketizer> Create(VideoCodecType type,
                                                 std::span<const uint8_t> payload,
                                                 PayloadSizeLimits limits,
                                                 const RTPVideoHeader& video_header);

    virtual ~RtpPacketizer() = default;

    // The packets still to make.
    virtual size_t NumPackets() const = 0;
    // Writes the next payload into `packet` (replacing any payload there) and sets its marker
    // bit; false when all packets have been made.
    virtual bool NextPacket(RtpPacketToSend* packet) = 0;

    // Sizes for `payload_len` bytes split over the fewest packets the limits allow, as equal as
    // the limits permit; empty when the limits leave no room or no packet would carry a byte.
    static std::vector<size_t> SplitAboutEqually(size_t payload_len,
                                                 const PayloadSizeLimits& limits);
};

}  // namespace webrtc
