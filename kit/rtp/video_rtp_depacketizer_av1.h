#pragma once

#include <optional>
#include <span>

#include "kit/rtp/video_rtp_depacketizer.h"

namespace webrtc {

// AV1 payloads (aggregation header form) back to a temporal unit of OBUs with size fields, the
// form decoders take. Fragments are joined across the frame's packets, so Parse keeps the
// payload whole and AssembleFrame does the work. N marks a key frame's first packet; a
// sequence header at the start of the packet gives the picture size.
class VideoRtpDepacketizerAv1 : public VideoRtpDepacketizer {
public:
    std::optional<ParsedRtpPayload> Parse(CopyOnWriteBuffer rtp_payload) override;
    scoped_refptr<EncodedImageBuffer> AssembleFrame(
        std::span<const std::span<const uint8_t>> rtp_payloads) const override;
};

}  // namespace webrtc
