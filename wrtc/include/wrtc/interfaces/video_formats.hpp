// Which of the video encoder factory's formats a native connection offers, and how each RTP
// payload type maps to the codec kind its frame transformer needs.
//
//   auto offered = wrtc::interfaces::filter_supported_video_formats(factory->GetSupportedFormats());
//   auto kinds = wrtc::interfaces::make_payload_kinds(offered);   // {100: VP8, ..., 111: audio}
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <wrtc/interfaces/media/frame_transformer.hpp>

#include "kit/video/sdp_video_format.h"

namespace wrtc::interfaces {

// The codec of an encoded frame, as the frame transformer tells them apart; a payload type
// missing from the map counts as NONE.
using PayloadKind = media::FrameTransformer::PayloadType;
using PayloadKinds = media::FrameTransformer::PayloadKinds;

// The values of an H.264 format's "profile-level-id", "packetization-mode" and
// "level-asymmetry-allowed" parameters, each empty when absent.
struct H264FormatParameters {
    std::string profileLevelId;
    std::string packetizationMode;
    std::string levelAssymetryAllowed;

    bool operator==(const H264FormatParameters&) const = default;
};

// Every VP8 format, then one VP9 format (the first of profile 0, else the first), then the one
// H.264 format of lowest (profile, packetization, asymmetry) priority; other codecs are dropped.
std::vector<webrtc::SdpVideoFormat> filter_supported_video_formats(
    const std::vector<webrtc::SdpVideoFormat>& formats);

H264FormatParameters parse_h264_format_parameters(const webrtc::SdpVideoFormat& format);

// Lower is preferred.
int get_h264_profile_level_id_priority(const std::string& profileLevelId);
int get_h264_packetization_mode_priority(const std::string& packetizationMode);
int get_h264_level_assymetry_allowed_priority(const std::string& levelAssymetryAllowed);

// Opus on 111 as audio, then the payload types the supported formats are numbered with: VP8 and
// H.264 by name, other codecs and the retransmission codecs left out. An existing key is kept.
PayloadKinds make_payload_kinds(const std::vector<webrtc::SdpVideoFormat>& supportedFormats);

}  // namespace wrtc::interfaces
