#pragma once

#include <string>

namespace webrtc {

enum VideoCodecType {
    kVideoCodecGeneric = 0,
    kVideoCodecVP8 = 1,
    kVideoCodecVP9 = 2,
    kVideoCodecAV1 = 3,
    kVideoCodecH264 = 4,
    kVideoCodecH265 = 5,
};

inline constexpr char kVp8CodecName[] = "VP8";
inline constexpr char kVp9CodecName[] = "VP9";
inline constexpr char kAv1CodecName[] = "AV1";
inline constexpr char kH264CodecName[] = "H264";
inline constexpr char kH265CodecName[] = "H265";

// The SDP codec name of a type ("Generic" for the generic type).
const char* CodecTypeToPayloadString(VideoCodecType type);
// Case-insensitive; unknown names give the generic type.
VideoCodecType PayloadStringToCodecType(const std::string& name);

}  // namespace webrtc
