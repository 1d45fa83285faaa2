/*
 * Combines an encoder's report on one frame with counters kept across the stream to fill the
 * header a packetizer reads. Each Build call first settles the picture id, then fills the fields
 * of the codec at hand, moving the base-layer counter on the way where that codec uses it. Because
 * calls change the counters, a builder serves one stream and needs each frame once, in stream
 * order; building a VP8 frame twice would use up a second picture id.
 */
#include "kit/rtp/rtp_format_video_header.h"

namespace webrtc {
namespace {

constexpr uint16_t kPictureIdMask = 0x7fff;

}  // namespace

RtpVideoHeaderBuilder::RtpVideoHeaderBuilder(uint16_t initial_picture_id,
                                             uint8_t initial_tl0_pic_idx)
    : picture_id_(initial_picture_id & kPictureIdMask), tl0_pic_idx_(initial_tl0_pic_idx) {}

void RtpVideoHeaderBuilder::NextBaseLayerPicture() {
    // The first base-layer picture takes the initial index.
    if (base_layer_seen_) ++tl0_pic_idx_;
    base_layer_seen_ = true;
}

RTPVideoHeader RtpVideoHeaderBuilder::Build(const EncodedImage& image,
                                            const CodecSpecificInfo& info) {
    RTPVideoHeader header;
    header.codec = info.codecType;
    header.frame_type = image._frameType;
    header.rotation = image.rotation_;
    // Delta frames leave both sizes at 0, meaning unknown.
    if (image.IsKey()) {
        header.width = static_cast<uint16_t>(image._encodedWidth);
        header.height = static_cast<uint16_t>(image._encodedHeight);
    }
    // A new picture takes the next picture id; the layers of one picture share it.
    const bool new_picture =
        info.codecType != kVideoCodecVP9 || info.codecSpecific.VP9.first_frame_in_picture;
    // The mask wraps 0x7fff to 0, so the id stays non-negative as an int16_t and cannot be
    // mistaken for kNoPictureId. The first frame built keeps the initial id.
    if (started_ && new_picture) picture_id_ = (picture_id_ + 1) & kPictureIdMask;
    started_ = true;

    switch (info.codecType) {
        case kVideoCodecVP8: {
            const CodecSpecificInfoVP8& in = info.codecSpecific.VP8;
            RTPVideoHeaderVP8 vp8;
            vp8.picture_id = static_cast<int16_t>(picture_id_);
            vp8.non_reference = in.nonReference;
            vp8.temporal_idx = in.temporalIdx;
            vp8.layer_sync = in.layerSync;
            vp8.key_idx = in.keyIdx;
            if (in.temporalIdx != kNoTemporalIdx) {
                // The counter must move before it is copied: a base-layer frame carries its own
                // new index, and higher temporal layers repeat the latest one. Temporal layers 0,
                // 1, 0, 1 starting at index 7 give 7, 7, 8, 8.
                if (in.temporalIdx == 0) NextBaseLayerPicture();
                vp8.tl0_pic_idx = tl0_pic_idx_;
            }
            header.video_type_header = vp8;
            break;
        }
        case kVideoCodecVP9: {
            const CodecSpecificInfoVP9& in = info.codecSpecific.VP9;
            RTPVideoHeaderVP9 vp9;
            vp9.picture_id = static_cast<int16_t>(picture_id_);
            vp9.inter_pic_predicted = in.inter_pic_predicted;
            vp9.flexible_mode = in.flexible_mode;
            vp9.beginning_of_frame = true;
            vp9.end_of_frame = true;
            vp9.non_ref_for_inter_layer_pred = in.non_ref_for_inter_layer_pred;
            vp9.temporal_idx = in.temporal_idx;
            vp9.temporal_up_switch = in.temporal_up_switch;
            vp9.inter_layer_predicted = in.inter_layer_predicted;
            vp9.end_of_picture = info.end_of_picture && in.end_of_picture;
            // With one spatial layer the index stays kNoSpatialIdx, so the descriptor has no layer
            // byte unless there is a temporal index.
            if (in.num_spatial_layers > 1) {
                vp9.spatial_idx = static_cast<uint8_t>(image.SpatialIndex().value_or(0));
            }
            if (!in.flexible_mode && in.temporal_idx != kNoTemporalIdx) {
                // Further spatial layers of the same picture skip this step and so share its
                // index.
                if (in.temporal_idx == 0 && in.first_frame_in_picture) NextBaseLayerPicture();
                vp9.tl0_pic_idx = tl0_pic_idx_;
            }
            // The one reference given is the picture just before. An empty list here would make
            // the VP9 packetizer reject the header and send nothing.
            if (in.flexible_mode && in.inter_pic_predicted) vp9.pid_diffs = {1};
            if (in.ss_data_available) {
                vp9.ss_data_available = true;
                vp9.num_spatial_layers = in.num_spatial_layers;
                // The encoder says the size of the layer at hand only.
                vp9.spatial_layer_resolution_present = in.num_spatial_layers == 1;
                vp9.width[0] = static_cast<uint16_t>(image._encodedWidth);
                vp9.height[0] = static_cast<uint16_t>(image._encodedHeight);
                // One frame pattern: every picture refers to the one before.
                vp9.gof_present = !in.flexible_mode;
                if (vp9.gof_present) vp9.gof.frames = {{0, false, {1}}};
            }
            header.video_type_header = std::move(vp9);
            break;
        }
        case kVideoCodecH264: {
            RTPVideoHeaderH264 h264;
            h264.packetization_mode = info.codecSpecific.H264.packetization_mode;
            header.video_type_header = std::move(h264);
            break;
        }
        // Other codecs keep the std::monostate alternative and only the common fields above.
        default:
            break;
    }
    return header;
}

}  // namespace webrtc
