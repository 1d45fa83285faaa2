/*
 * Reads the VP9 payload descriptor, derives frame borders, frame type and picture size from it,
 * and leaves the codec bytes after it unread. The descriptor's fields are optional and follow one
 * another without offsets, so ParseDescriptor must read them in exactly this order, ending with
 * the scalability structure. Parse goes through the shared helper, which strips the number of
 * bytes that ParseRtpPayload returns, or drops the packet on 0.
 */
#include "kit/rtp/video_rtp_depacketizer_vp9.h"

#include "kit/base/byte_buffer.h"

namespace webrtc {
namespace {

bool ParseScalabilityStructure(ByteBufferReader& reader, RTPVideoHeaderVP9& vp9) {
    uint8_t byte;
    if (!reader.ReadUInt8(&byte)) return false;
    // Three bits store the count minus one, so there are 1 to 8 layers.
    vp9.num_spatial_layers = static_cast<uint8_t>((byte >> 5) + 1);
    vp9.spatial_layer_resolution_present = byte & 0x10;
    vp9.gof_present = byte & 0x08;
    if (vp9.spatial_layer_resolution_present) {
        for (int i = 0; i < vp9.num_spatial_layers; ++i) {
            if (!reader.ReadUInt16(&vp9.width[i]) || !reader.ReadUInt16(&vp9.height[i])) {
                return false;
            }
        }
    }
    if (!vp9.gof_present) return true;
    uint8_t frames;
    if (!reader.ReadUInt8(&frames)) return false;
    // One byte gives the count, so at most 255 entries are made; 0 leaves the list empty. Each
    // entry must then be backed by data or the descriptor fails.
    vp9.gof.frames.resize(frames);
    for (auto& frame : vp9.gof.frames) {
        if (!reader.ReadUInt8(&byte)) return false;
        frame.temporal_idx = byte >> 5;
        frame.temporal_up_switch = byte & 0x10;
        // Two bits give 0 to 3 reference differences, one byte each.
        frame.pid_diffs.resize((byte >> 2) & 0x03);
        for (uint8_t& diff : frame.pid_diffs) {
            if (!reader.ReadUInt8(&diff)) return false;
        }
    }
    return true;
}

bool ParseDescriptor(ByteBufferReader& reader, RTPVideoHeaderVP9& vp9) {
    uint8_t flags;
    if (!reader.ReadUInt8(&flags)) return false;
    const bool has_picture_id = flags & 0x80;
    vp9.inter_pic_predicted = flags & 0x40;
    const bool has_layers = flags & 0x20;
    vp9.flexible_mode = flags & 0x10;
    vp9.beginning_of_frame = flags & 0x08;
    vp9.end_of_frame = flags & 0x04;
    vp9.ss_data_available = flags & 0x02;
    vp9.non_ref_for_inter_layer_pred = flags & 0x01;
    uint8_t byte;
    if (has_picture_id) {
        if (!reader.ReadUInt8(&byte)) return false;
        // Like VP8, 7 bits, or 15 when the top bit is set: 0x81 0x23 gives 291.
        vp9.picture_id = byte & 0x7f;
        if (byte & 0x80) {
            uint8_t low;
            if (!reader.ReadUInt8(&low)) return false;
            vp9.picture_id = static_cast<int16_t>(vp9.picture_id << 8 | low);
        }
    }
    if (has_layers) {
        if (!reader.ReadUInt8(&byte)) return false;
        vp9.temporal_idx = byte >> 5;
        vp9.temporal_up_switch = byte & 0x10;
        vp9.spatial_idx = (byte >> 1) & 0x07;
        vp9.inter_layer_predicted = byte & 0x01;
        // The TL0 index byte is there just in non-flexible mode; flexible mode lists its
        // references below instead.
        if (!vp9.flexible_mode) {
            if (!reader.ReadUInt8(&byte)) return false;
            vp9.tl0_pic_idx = byte;
        }
    }
    if (vp9.flexible_mode && vp9.inter_pic_predicted) {
        bool more = true;
        while (more) {
            // The limit is checked before reading, so a list that still promises more after
            // kMaxVp9RefPics entries is rejected.
            if (vp9.pid_diffs.size() == kMaxVp9RefPics || !reader.ReadUInt8(&byte)) return false;
            // The low bit says whether another difference follows: 0x05 is a difference of 2 with
            // more to come.
            vp9.pid_diffs.push_back(byte >> 1);
            more = byte & 0x01;
        }
    }
    return !vp9.ss_data_available || ParseScalabilityStructure(reader, vp9);
}

}  // namespace

size_t VideoRtpDepacketizerVp9::ParseRtpPayload(std::span<const uint8_t> rtp_payload,
                                                RTPVideoHeader* header) {
    ByteBufferReader reader(rtp_payload);
    RTPVideoHeaderVP9 vp9;
    // A descriptor with no codec bytes after it is rejected too, before the caller's header is
    // touched.
    if (!ParseDescriptor(reader, vp9) || reader.Length() == 0) return 0;
    header->codec = kVideoCodecVP9;
    header->is_first_packet_in_frame = vp9.beginning_of_frame;
    header->is_last_packet_in_frame = vp9.end_of_frame;
    // A packet without layer information is treated as the base layer.
    const bool base_layer = vp9.spatial_idx == kNoSpatialIdx || vp9.spatial_idx == 0;
    // A first byte of 0x88 (picture id, start of frame, not predicted) makes a key frame when the
    // layer is the base; 0xc8 has the prediction bit set and makes a delta frame. Later packets of
    // a key frame lack the start bit and are reported as delta.
    header->frame_type = !vp9.inter_pic_predicted && vp9.beginning_of_frame && base_layer
                             ? VideoFrameType::kVideoFrameKey
                             : VideoFrameType::kVideoFrameDelta;
    if (vp9.ss_data_available && vp9.spatial_layer_resolution_present) {
        const size_t layer = base_layer ? 0 : vp9.spatial_idx;
        // The packet's layer index and the layer count come from separate fields and may disagree;
        // sizes were filled in just for the counted layers.
        if (layer < vp9.num_spatial_layers) {
            header->width = vp9.width[layer];
            header->height = vp9.height[layer];
        }
    }
    // Moved last, since the checks above still read vp9.
    header->video_type_header = std::move(vp9);
    return rtp_payload.size() - reader.Length();
}

std::optional<VideoRtpDepacketizer::ParsedRtpPayload> VideoRtpDepacketizerVp9::Parse(
    CopyOnWriteBuffer rtp_payload) {
    return ParseDescriptorAndPayload(std::move(rtp_payload), &ParseRtpPayload);
}

}  // namespace webrtc
