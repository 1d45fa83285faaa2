/*
 * Reads the VP8 payload descriptor, takes key frame and size hints from the start of the frame and
 * leaves the frame bytes as they are. Parse hands ParseRtpPayload to the shared helper, which cuts
 * off as many bytes as it returns. A return of 0 rejects the packet.
 */
#include "kit/rtp/video_rtp_depacketizer_vp8.h"

#include "kit/base/byte_buffer.h"

namespace webrtc {
namespace {

constexpr size_t kKeyFrameHeaderSize = 10;  // frame tag, start code, width, height
constexpr uint8_t kVp8StartCode[] = {0x9d, 0x01, 0x2a};

// RFC 7741 4.2; false when the descriptor runs past the payload.
bool ParseDescriptor(ByteBufferReader& reader, RTPVideoHeaderVP8& vp8) {
    uint8_t byte;
    if (!reader.ReadUInt8(&byte)) return false;
    const bool extended = byte & 0x80;
    vp8.non_reference = byte & 0x20;
    vp8.beginning_of_partition = byte & 0x10;
    vp8.partition_id = byte & 0x0f;
    if (!extended) return true;
    uint8_t flags;
    if (!reader.ReadUInt8(&flags)) return false;
    if (flags & 0x80) {
        if (!reader.ReadUInt8(&byte)) return false;
        // The top bit chooses between a 7-bit and a 15-bit id: 0x81 0x23 gives 0x0123, or 291.
        vp8.picture_id = byte & 0x7f;
        if (byte & 0x80) {
            uint8_t low;
            if (!reader.ReadUInt8(&low)) return false;
            vp8.picture_id = static_cast<int16_t>(vp8.picture_id << 8 | low);
        }
    }
    if (flags & 0x40) {
        if (!reader.ReadUInt8(&byte)) return false;
        vp8.tl0_pic_idx = byte;
    }
    // The temporal fields and the key index share one byte, which is present when either flag is
    // set. 0xa5 holds temporal index 2, the sync bit and key index 5.
    if (flags & 0x30) {
        if (!reader.ReadUInt8(&byte)) return false;
        if (flags & 0x20) {
            vp8.temporal_idx = byte >> 6;
            vp8.layer_sync = byte & 0x20;
        }
        if (flags & 0x10) vp8.key_idx = static_cast<int8_t>(byte & 0x1f);
    }
    return true;
}

}  // namespace

size_t VideoRtpDepacketizerVp8::ParseRtpPayload(std::span<const uint8_t> rtp_payload,
                                                RTPVideoHeader* header) {
    ByteBufferReader reader(rtp_payload);
    RTPVideoHeaderVP8 vp8;
    if (!ParseDescriptor(reader, vp8)) return 0;
    const size_t descriptor_size = rtp_payload.size() - reader.Length();
    // A VP8 partition is never empty.
    if (reader.Length() == 0) return 0;
    const std::span<const uint8_t> frame = rtp_payload.subspan(descriptor_size);

    // The caller's header is written just after both rejections above, so a bad payload leaves it
    // untouched.
    header->codec = kVideoCodecVP8;
    // Later partitions also set the beginning bit, so the partition id has to be 0 as well.
    header->is_first_packet_in_frame = vp8.beginning_of_partition && vp8.partition_id == 0;
    header->frame_type = VideoFrameType::kVideoFrameDelta;
    // The frame tag's P bit (RFC 6386 9.1) is 0 on key frames.
    if (header->is_first_packet_in_frame && (frame[0] & 0x01) == 0) {
        header->frame_type = VideoFrameType::kVideoFrameKey;
        // Without ten bytes and the start code the packet still counts as a key frame, but without
        // a size.
        if (frame.size() >= kKeyFrameHeaderSize && frame[3] == kVp8StartCode[0] &&
            frame[4] == kVp8StartCode[1] && frame[5] == kVp8StartCode[2]) {
            // The size is the low 14 bits of a little-endian pair, and the top two hold a scale:
            // 0x80 0x02 gives 640.
            header->width = static_cast<uint16_t>((frame[6] | frame[7] << 8) & 0x3fff);
            header->height = static_cast<uint16_t>((frame[8] | frame[9] << 8) & 0x3fff);
        }
    }
    header->video_type_header = vp8;
    return descriptor_size;
}

std::optional<VideoRtpDepacketizer::ParsedRtpPayload> VideoRtpDepacketizerVp8::Parse(
    CopyOnWriteBuffer rtp_payload) {
    return ParseDescriptorAndPayload(std::move(rtp_payload), &ParseRtpPayload);
}

}  // namespace webrtc
