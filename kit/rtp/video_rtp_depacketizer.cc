/*
 * Holds what the codec depacketizers share: padded frame buffers, plain joining of payloads,
 * descriptor stripping and the choice of class by codec. A packet goes through the created
 * object's Parse, and the resulting payloads of one frame then go to AssembleFrame.
 */
#include "kit/rtp/video_rtp_depacketizer.h"

#include <algorithm>

#include "kit/rtp/video_rtp_depacketizer_av1.h"
#include "kit/rtp/video_rtp_depacketizer_h264.h"
#include "kit/rtp/video_rtp_depacketizer_vp8.h"
#include "kit/rtp/video_rtp_depacketizer_vp9.h"

namespace webrtc {

scoped_refptr<EncodedImageBuffer> VideoRtpDepacketizer::CreateFrameBuffer(size_t size) {
    // Allocates the padding along with the frame, then shrinks the reported size, so callers see
    // just the frame's bytes.
    scoped_refptr<EncodedImageBuffer> buffer = EncodedImageBuffer::Create(size + kFramePaddingBytes);
    buffer->Shrink(size);
    return buffer;
}

scoped_refptr<EncodedImageBuffer> VideoRtpDepacketizer::AssembleFrame(
    std::span<const std::span<const uint8_t>> rtp_payloads) const {
    size_t size = 0;
    for (const auto& payload : rtp_payloads) size += payload.size();
    scoped_refptr<EncodedImageBuffer> frame = CreateFrameBuffer(size);
    // The write position carries over from payload to payload, so the order of the span is the
    // order in the frame.
    uint8_t* at = frame->data();
    for (const auto& payload : rtp_payloads) at = std::copy(payload.begin(), payload.end(), at);
    return frame;
}

std::optional<VideoRtpDepacketizer::ParsedRtpPayload> VideoRtpDepacketizer::ParseDescriptorAndPayload(
    CopyOnWriteBuffer rtp_payload, size_t (*parse)(std::span<const uint8_t>, RTPVideoHeader*)) {
    ParsedRtpPayload parsed;
    const size_t offset = parse(rtp_payload.view(), &parsed.video_header);
    // A valid descriptor takes at least one byte, which leaves 0 free to mean failure.
    if (offset == 0) return std::nullopt;
    parsed.video_payload = rtp_payload.Slice(offset, rtp_payload.size() - offset);
    return parsed;
}

std::unique_ptr<VideoRtpDepacketizer> CreateVideoRtpDepacketizer(VideoCodecType type) {
    switch (type) {
        case kVideoCodecVP8:
            return std::make_unique<VideoRtpDepacketizerVp8>();
        case kVideoCodecVP9:
            return std::make_unique<VideoRtpDepacketizerVp9>();
        case kVideoCodecH264:
            return std::make_unique<VideoRtpDepacketizerH264>();
        case kVideoCodecAV1:
            return std::make_unique<VideoRtpDepacketizerAv1>();
        default:
            return nullptr;
    }
}

}  // namespace webrtc
