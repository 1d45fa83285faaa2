#pragma once

#include <optional>

#include "kit/rtp/video_rtp_depacketizer.h"

namespace webrtc {

// H.264 payloads of packetization mode 1 (RFC 6184: single NAL unit, STAP-A, FU-A) back to an
// Annex B byte stream: every NAL unit gets a four-byte start code, in arrival order, so a frame
// the sender's transformer produced in that form comes out byte for byte. A packet with an IDR
// slice marks a key frame; an SPS gives the picture size. A packet starting with an access
// unit delimiter or an SPS is taken as the first of its frame.
class VideoRtpDepacketizerH264 : public VideoRtpDepacketizer {
public:
    std::optional<ParsedRtpPayload> Parse(CopyOnWriteBuffer rtp_payload) override;
};

}  // namespace webrtc
