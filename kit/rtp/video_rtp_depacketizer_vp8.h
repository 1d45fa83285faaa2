#pragma once

#include <optional>
#include <span>

#include "kit/rtp/video_rtp_depacketizer.h"

namespace webrtc {

// VP8 payloads (RFC 7741): the descriptor is stripped and nothing else is touched, so that an
// end-to-end encrypted frame comes out exactly as it was sent. Key frames and their size are
// read from the clear start of the frame (the VP8 frame tag and key-frame header).
class VideoRtpDepacketizerVp8 : public VideoRtpDepacketizer {
public:
    std::optional<ParsedRtpPayload> Parse(CopyOnWriteBuffer rtp_payload) override;

    // Fills `header` from the descriptor and frame start of `rtp_payload`; the descriptor's
    // size, or 0 when the payload is not a valid VP8 payload.
    static size_t ParseRtpPayload(std::span<const uint8_t> rtp_payload, RTPVideoHeader* header);
};

}  // namespace webrtc
