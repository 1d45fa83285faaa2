#pragma once

#include <optional>
#include <string>

#include "kit/video/sdp_video_format.h"

namespace webrtc {

enum class H264Profile {
    kProfileConstrainedBaseline,
    kProfileBaseline,
    kProfileMain,
    kProfileConstrainedHigh,
    kProfileHigh,
    kProfilePredictiveHigh444,
};

// level_idc values; 1b is signalled apart.
enum class H264Level {
    kLevel1_b = 0,
    kLevel1 = 10,
    kLevel1_1 = 11,
    kLevel1_2 = 12,
    kLevel1_3 = 13,
    kLevel2 = 20,
    kLevel2_1 = 21,
    kLevel2_2 = 22,
    kLevel3 = 30,
    kLevel3_1 = 31,
    kLevel3_2 = 32,
    kLevel4 = 40,
    kLevel4_1 = 41,
    kLevel4_2 = 42,
    kLevel5 = 50,
    kLevel5_1 = 51,
    kLevel5_2 = 52,
};

struct H264ProfileLevelId {
    H264Profile profile;
    H264Level level;
    bool operator==(const H264ProfileLevelId&) const = default;
};

inline constexpr char kH264FmtpProfileLevelId[] = "profile-level-id";
inline constexpr char kH264FmtpPacketizationMode[] = "packetization-mode";
inline constexpr char kH264FmtpLevelAsymmetryAllowed[] = "level-asymmetry-allowed";

// Parses the six hex digits of an SDP profile-level-id (RFC 6184 section 8.1).
std::optional<H264ProfileLevelId> ParseH264ProfileLevelId(const std::string& text);
// The profile-level-id of a format; Constrained Baseline level 3.1 when absent.
std::optional<H264ProfileLevelId> ParseSdpForH264ProfileLevelId(const CodecParameterMap& params);
// Six lower-case hex digits; none for a combination SDP cannot express.
std::optional<std::string> H264ProfileLevelIdToString(const H264ProfileLevelId& id);

// An H.264 format with profile-level-id, level-asymmetry-allowed=1 and the given packetization
// mode, and with the temporal layer structures of the H.264 encoder when asked for.
SdpVideoFormat CreateH264Format(H264Profile profile, H264Level level,
                                const std::string& packetization_mode, bool add_scalability_modes);

}  // namespace webrtc
