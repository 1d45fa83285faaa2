/*
 * Describes video codecs as SDP does and compares them in two ways. IsSameCodec looks only at what
 * decides compatibility: the name without regard to case, then a few codec-specific parameters,
 * with ParameterOr filling in defaults and SameH264Codec parsing H.264 profiles. operator==
 * compares each field literally, and ToString renders the fields as readable text.
 */
#include "kit/video/sdp_video_format.h"

#include <strings.h>

#include <utility>

#include "kit/video/h264_profile_level_id.h"
#include "kit/video/video_codec_type.h"

namespace webrtc {
namespace {

// An absent key yields the fallback, so a format that omits a parameter matches one that spells
// out the default. Values are compared as text afterwards, never as numbers.
std::string ParameterOr(const CodecParameterMap& params, const std::string& key,
                        const std::string& fallback) {
    const auto it = params.find(key);
    return it == params.end() ? fallback : it->second;
}

// Compares parsed profiles rather than the profile-level-id text, so 42e01f and 42e034 match: same
// profile, different level. If either side fails to parse, the result is false, even for two
// identical strings.
bool SameH264Codec(const CodecParameterMap& a, const CodecParameterMap& b) {
    const auto profile_a = ParseSdpForH264ProfileLevelId(a);
    const auto profile_b = ParseSdpForH264ProfileLevelId(b);
    if (!profile_a || !profile_b || profile_a->profile != profile_b->profile) return false;
    return ParameterOr(a, kH264FmtpPacketizationMode, "0") ==
           ParameterOr(b, kH264FmtpPacketizationMode, "0");
}

}  // namespace

SdpVideoFormat::SdpVideoFormat(std::string name) : name(std::move(name)) {}

SdpVideoFormat::SdpVideoFormat(std::string name, CodecParameterMap parameters)
    : name(std::move(name)), parameters(std::move(parameters)) {}

SdpVideoFormat::SdpVideoFormat(std::string name, CodecParameterMap parameters,
                               std::vector<ScalabilityMode> scalability_modes)
    : name(std::move(name)),
      parameters(std::move(parameters)),
      scalability_modes(std::move(scalability_modes)) {}

bool SdpVideoFormat::IsSameCodec(const SdpVideoFormat& other) const {
    // Once the names agree, the switch can pick the comparison from this format's name alone.
    if (strcasecmp(name.c_str(), other.name.c_str()) != 0) return false;
    switch (PayloadStringToCodecType(name)) {
        case kVideoCodecH264:
            return SameH264Codec(parameters, other.parameters);
        case kVideoCodecVP9:
            return ParameterOr(parameters, "profile-id", "0") ==
                   ParameterOr(other.parameters, "profile-id", "0");
        case kVideoCodecAV1:
            return ParameterOr(parameters, "profile", "0") ==
                   ParameterOr(other.parameters, "profile", "0");
        // No parameter of the remaining codecs is compared, so two VP8 formats match whatever
        // parameters they carry.
        default:
            return true;
    }
}

std::string SdpVideoFormat::ToString() const {
    std::string text = "Codec name: " + name + ", parameters: {";
    bool first = true;
    for (const auto& [key, value] : parameters) {
        // The map iterates in key order, so equal parameters give equal text, as in "{ a=1, b=2
        // }".
        text += (first ? " " : ", ") + key + "=" + value;
        first = false;
    }
    text += " }";
    if (!scalability_modes.empty()) {
        text += ", scalability_modes: [";
        first = true;
        for (ScalabilityMode mode : scalability_modes) {
            text += (first ? "" : ", ") + std::string(ScalabilityModeToString(mode));
            first = false;
        }
        text += "]";
    }
    return text;
}

// Stricter than IsSameCodec: "VP8" and "vp8" differ here, and so do an omitted default and a
// written one. The order of the scalability modes counts too.
bool SdpVideoFormat::operator==(const SdpVideoFormat& other) const {
    return name == other.name && parameters == other.parameters &&
           scalability_modes == other.scalability_modes;
}

}  // namespace webrtc
