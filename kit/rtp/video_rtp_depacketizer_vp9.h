#pragma once

#include <optional>
#include <span>

#include "kit/rtp/video_rtp_depacketizer.h"

namespace webrtc {

// VP9 payloads (RFC 9628): the descriptor is stripped, the codec bytes pass untouched. B and E
// mark the first and last packet of a layer frame; a frame not predicted from an earlier
// picture that starts a picture (spatial layer 0) is a key frame, and the scalability
// structure gives its size.
class VideoRtpDepacketizerVp9 : public VideoRtpDepacketizer {
public:
    std::optional<ParsedRtpPayload> Parse(CopyOnWriteBuffer rtp_payload) override;

    // Fills `header` from the descriptor; the descriptor's size, or 0 when it is malformed or
    // leaves no payload.
    static size_t ParseRtpPayload(std::span<const uint8_t> rtp_payload, RTPVideoHeader* header);
};

}  // namespace webrtc
