#pragma once

#include <array>
#include <cstdint>
#include <variant>
#include <vector>

#include "kit/video/codec_specific_info.h"
#include "kit/video/encoded_image.h"
#include "kit/video/video_codec_type.h"
#include "kit/video/video_frame_type.h"
#include "kit/video/video_rotation.h"

namespace webrtc {

inline constexpr int16_t kNoPictureId = -1;
inline constexpr int16_t kNoTl0PicIdx = -1;
inline constexpr uint8_t kNoSpatialIdx = 0xFF;
inline constexpr uint8_t kNoGofIdx = 0xFF;
inline constexpr int kMaxVp9SpatialLayers = 8;
inline constexpr int kMaxVp9RefPics = 3;
inline constexpr int kMaxVp9FramesInGof = 0xFF;

// The VP8 payload descriptor (RFC 7741 4.2) of one packet, or of a frame before packetizing.
struct RTPVideoHeaderVP8 {
    bool non_reference = false;           // N
    int16_t picture_id = kNoPictureId;    // 7 or 15 bits
    int16_t tl0_pic_idx = kNoTl0PicIdx;   // 8 bits
    uint8_t temporal_idx = kNoTemporalIdx;  // 2 bits
    bool layer_sync = false;              // Y
    int8_t key_idx = kNoKeyIdx;           // 5 bits
    int partition_id = 0;                 // PID
    bool beginning_of_partition = false;  // S
    bool operator==(const RTPVideoHeaderVP8&) const = default;
};

// The frame pattern a VP9 scalability structure announces (RFC 9628 4.2.1, the G part).
struct GofInfoVP9 {
    struct Frame {
        uint8_t temporal_idx = 0;
        bool temporal_up_switch = false;
        std::vector<uint8_t> pid_diffs;  // at most kMaxVp9RefPics
        bool operator==(const Frame&) const = default;
    };
    std::vector<Frame> frames;
    bool operator==(const GofInfoVP9&) const = default;
};

// The VP9 payload descriptor (RFC 9628 4.2).
struct RTPVideoHeaderVP9 {
    bool inter_pic_predicted = false;     // P
    bool flexible_mode = false;           // F
    bool beginning_of_frame = false;      // B
    bool end_of_frame = false;            // E
    bool ss_data_available = false;       // V
    bool non_ref_for_inter_layer_pred = false;  // Z
    int16_t picture_id = kNoPictureId;    // 7 or 15 bits
    int16_t tl0_pic_idx = kNoTl0PicIdx;   // non-flexible mode only
    uint8_t temporal_idx = kNoTemporalIdx;  // 3 bits
    uint8_t spatial_idx = kNoSpatialIdx;  // 3 bits
    bool temporal_up_switch = false;      // U
    bool inter_layer_predicted = false;   // D
    std::vector<uint8_t> pid_diffs;       // flexible mode references, at most kMaxVp9RefPics
    // The last layer frame of the picture: its last packet carries the marker bit.
    bool end_of_picture = true;
    // The scalability structure, present when ss_data_available.
    uint8_t num_spatial_layers = 1;
    bool spatial_layer_resolution_present = false;
    std::array<uint16_t, kMaxVp9SpatialLayers> width{};
    std::array<uint16_t, kMaxVp9SpatialLayers> height{};
    bool gof_present = false;
    GofInfoVP9 gof;
    bool operator==(const RTPVideoHeaderVP9&) const = default;
};

// How an H.264 packet carried its NAL units (RFC 6184 5.2).
enum class H264PacketizationTypes { kH264SingleNalu, kH264StapA, kH264FuA };

struct NaluInfo {
    uint8_t type = 0;
    bool operator==(const NaluInfo&) const = default;
};

struct RTPVideoHeaderH264 {
    H264PacketizationTypes packetization_type = H264PacketizationTypes::kH264SingleNalu;
    // The type of the first NAL unit in the packet (for FU-A, of the fragmented unit).
    uint8_t nalu_type = 0;
    // The NAL units that start in this packet.
    std::vector<NaluInfo> nalus;
    H264PacketizationMode packetization_mode = H264PacketizationMode::NonInterleaved;
    bool operator==(const RTPVideoHeaderH264&) const = default;
};

using RTPVideoTypeHeader =
    std::variant<std::monostate, RTPVideoHeaderVP8, RTPVideoHeaderVP9, RTPVideoHeaderH264>;

// What the packetizer needs to know about a frame beyond its bytes, and what a depacketizer
// learns from one packet: the frame's place in the stream, its type and size, and the codec's
// own header.
struct RTPVideoHeader {
    VideoCodecType codec = kVideoCodecGeneric;
    VideoFrameType frame_type = VideoFrameType::kVideoFrameDelta;
    // Set by depacketizers from key frames that carry the picture size; 0 when unknown.
    uint16_t width = 0;
    uint16_t height = 0;
    // Carried by a header extension, not by the payload: depacketizers leave it at 0.
    VideoRotation rotation = kVideoRotation_0;
    bool is_first_packet_in_frame = false;
    bool is_last_packet_in_frame = false;
    RTPVideoTypeHeader video_type_header;
};

// Turns what an encoder says about a frame into the header its packetizer needs, keeping the
// counters the payload formats carry per stream: the 15-bit picture id (one per picture) and
// TL0PICIDX (one per base-layer picture).
class RtpVideoHeaderBuilder {
public:
    // Streams start their picture ids at a random point; `initial_picture_id` is taken mod 2^15.
    explicit RtpVideoHeaderBuilder(uint16_t initial_picture_id, uint8_t initial_tl0_pic_idx = 0);

    RTPVideoHeader Build(const EncodedImage& image, const CodecSpecificInfo& info);

private:
    void NextBaseLayerPicture();

    uint16_t picture_id_;
    uint8_t tl0_pic_idx_;
    bool started_ = false;
    bool base_layer_seen_ = false;
};

}  // namespace webrtc
