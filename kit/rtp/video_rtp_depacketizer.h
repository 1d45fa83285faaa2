#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "kit/base/copy_on_write_buffer.h"
#include "kit/base/scoped_refptr.h"
#include "kit/rtp/rtp_format_video_header.h"
#include "kit/video/encoded_image.h"

namespace webrtc {

// Reads the RTP payloads of one video codec: Parse takes one packet's payload apart into what
// the payload header says and the codec bytes it carries; AssembleFrame joins the codec bytes
// of a whole frame's packets, in order, into the encoded frame a decoder (or a frame
// transformer) takes. Input is untrusted: anything malformed gives none, never a read outside
// the input.
class VideoRtpDepacketizer {
public:
    struct ParsedRtpPayload {
        RTPVideoHeader video_header;
        CopyOnWriteBuffer video_payload;
    };

    // Zero bytes kept readable after every assembled frame: decoders that read ahead (FFmpeg's
    // H.264 reader wants 64) never leave the allocation.
    static constexpr size_t kFramePaddingBytes = 64;

    virtual ~VideoRtpDepacketizer() = default;

    virtual std::optional<ParsedRtpPayload> Parse(CopyOnWriteBuffer rtp_payload) = 0;
    // Null when the payloads do not make a whole frame. By default they are joined as they are.
    virtual scoped_refptr<EncodedImageBuffer> AssembleFrame(
        std::span<const std::span<const uint8_t>> rtp_payloads) const;

    // A zeroed buffer of `size` bytes with kFramePaddingBytes of zeros after them.
    static scoped_refptr<EncodedImageBuffer> CreateFrameBuffer(size_t size);

protected:
    // For formats whose payload is a descriptor followed by codec bytes: `parse` fills the header
    // and says the descriptor's size (0 for a malformed one); the rest is the video payload.
    static std::optional<ParsedRtpPayload> ParseDescriptorAndPayload(
        CopyOnWriteBuffer rtp_payload, size_t (*parse)(std::span<const uint8_t>, RTPVideoHeader*));
};

// Null for a codec without a depacketizer here.
std::unique_ptr<VideoRtpDepacketizer> CreateVideoRtpDepacketizer(VideoCodecType type);

}  // namespace webrtc
