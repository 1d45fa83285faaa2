/*
 * Carries per-picture codec details in a union of VP8, VP9 and H.264 structs, next to fields that
 * apply to any codec. The union does not record which member is active, so codecType has to be
 * kept in step with it by whoever fills it in.
 */
#pragma once

#include <cstdint>
#include <optional>

#include "kit/video/generic_frame_info.h"
#include "kit/video/scalability_mode.h"
#include "kit/video/video_codec_type.h"

namespace webrtc {

// Marks an absent temporal index, which leaves 0 free as a real layer.
inline constexpr uint8_t kNoTemporalIdx = 0xFF;
inline constexpr int kNoKeyIdx = -1;

// The numbers differ from packetization-mode in RFC 6184, where 0 is single NAL unit and 1 is
// non-interleaved, so convert by name and not by cast.
enum class H264PacketizationMode {
    NonInterleaved = 0,  // STAP-A and FU-A allowed
    SingleNalUnit,       // one NAL unit per packet
};

struct CodecSpecificInfoVP8 {
    bool nonReference = false;
    uint8_t temporalIdx = kNoTemporalIdx;
    bool layerSync = false;
    int8_t keyIdx = kNoKeyIdx;
};

struct CodecSpecificInfoVP9 {
    bool first_frame_in_picture = true;
    bool inter_pic_predicted = false;
    bool flexible_mode = false;
    bool ss_data_available = false;
    bool non_ref_for_inter_layer_pred = true;
    uint8_t temporal_idx = kNoTemporalIdx;
    bool temporal_up_switch = false;
    bool inter_layer_predicted = false;
    uint8_t num_spatial_layers = 1;
    bool end_of_picture = true;
};

struct CodecSpecificInfoH264 {
    H264PacketizationMode packetization_mode = H264PacketizationMode::NonInterleaved;
    uint8_t temporal_idx = kNoTemporalIdx;
    bool base_layer_sync = false;
    bool idr_frame = false;
};

union CodecSpecificInfoUnion {
    // Starts as the largest member with its defaults.
    CodecSpecificInfoUnion() : VP9() {}
    CodecSpecificInfoVP8 VP8;
    CodecSpecificInfoVP9 VP9;
    CodecSpecificInfoH264 H264;
};

// What an encoder tells the packetizer about one encoded picture beyond its bytes.
struct CodecSpecificInfo {
    // A default object says generic here while the union holds VP9 defaults.
    VideoCodecType codecType = kVideoCodecGeneric;
    CodecSpecificInfoUnion codecSpecific;
    // Separate from the VP9 member of the same name; setting one leaves the other unchanged.
    bool end_of_picture = true;
    std::optional<GenericFrameInfo> generic_frame_info;
    std::optional<FrameDependencyStructure> template_structure;
    std::optional<ScalabilityMode> scalability_mode;
};

}  // namespace webrtc
