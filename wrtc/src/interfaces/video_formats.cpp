/*
 * Narrows a list of video formats to the ones to offer, and maps payload types to the kind of
 * media they carry. The filter keeps every VP8 entry but at most one VP9 and one H264, the latter
 * chosen by ranking three of its format parameters. The payload map is built separately, from
 * whatever list its caller passes, after OutgoingVideoFormat has assigned the numbers.
 */
#include <wrtc/interfaces/video_formats.hpp>

#include <algorithm>
#include <tuple>

#include "kit/media_base/media_constants.h"

#include <wrtc/models/outgoing_video_format.hpp>

namespace wrtc::interfaces {
namespace {

constexpr int kOpusPayloadType = 111;

constexpr char kProfileLevelId[] = "profile-level-id";
constexpr char kPacketizationMode[] = "packetization-mode";
constexpr char kLevelAsymmetryAllowed[] = "level-asymmetry-allowed";
constexpr char kVp9ProfileId[] = "profile-id";

// An absent parameter comes back as an empty string rather than an error, so the H264 rankings
// give it their worst rank.
std::string parameter(const webrtc::SdpVideoFormat& format, const char* name) {
    auto it = format.parameters.find(name);
    return it == format.parameters.end() ? std::string() : it->second;
}

// Lower is better, and tuples compare from left to right, so the profile outweighs the
// packetization mode. A 640c1f format with mode 0 starts (0, 1) and beats a 42e01f format with
// mode 1, which starts (1, 0).
std::tuple<int, int, int> h264_priority(const webrtc::SdpVideoFormat& format) {
    const H264FormatParameters parameters = parse_h264_format_parameters(format);
    return {get_h264_profile_level_id_priority(parameters.profileLevelId),
            get_h264_packetization_mode_priority(parameters.packetizationMode),
            get_h264_level_assymetry_allowed_priority(parameters.levelAssymetryAllowed)};
}

}  // namespace

std::vector<webrtc::SdpVideoFormat> filter_supported_video_formats(
    const std::vector<webrtc::SdpVideoFormat>& formats) {
    std::vector<webrtc::SdpVideoFormat> result;
    std::vector<webrtc::SdpVideoFormat> vp9;
    std::vector<webrtc::SdpVideoFormat> h264;
    for (const webrtc::SdpVideoFormat& format : formats) {
        if (format.name == webrtc::kVp8CodecName) {
            result.push_back(format);
        } else if (format.name == webrtc::kVp9CodecName) {
            vp9.push_back(format);
        } else if (format.name == webrtc::kH264CodecName) {
            h264.push_back(format);
        }
    }
    if (!vp9.empty()) {
        // Only an explicit "0" counts as profile 0. If no entry has it, the first VP9 entry is
        // taken, so VP9 stays in the result.
        auto profile0 = std::find_if(vp9.begin(), vp9.end(), [](const webrtc::SdpVideoFormat& format) {
            auto it = format.parameters.find(kVp9ProfileId);
            return it != format.parameters.end() && it->second == "0";
        });
        result.push_back(profile0 != vp9.end() ? *profile0 : vp9.front());
    }
    if (!h264.empty()) {
        // The sort is stable, so among formats of equal rank the one that came first in the input
        // is picked.
        std::stable_sort(h264.begin(), h264.end(),
                         [](const webrtc::SdpVideoFormat& a, const webrtc::SdpVideoFormat& b) {
                             return h264_priority(a) < h264_priority(b);
                         });
        result.push_back(h264.front());
    }
    // The order is VP8, VP9, H264 whatever the input order was, and a codec missing from the input
    // is left out.
    return result;
}

H264FormatParameters parse_h264_format_parameters(const webrtc::SdpVideoFormat& format) {
    return {parameter(format, kProfileLevelId), parameter(format, kPacketizationMode),
            parameter(format, kLevelAsymmetryAllowed)};
}

int get_h264_profile_level_id_priority(const std::string& profileLevelId) {
    // The match is on exact, case-sensitive text: "640C1F" ranks 2, like an unknown profile.
    if (profileLevelId == "640c1f") return 0;
    if (profileLevelId == "42e01f") return 1;
    return 2;
}

int get_h264_packetization_mode_priority(const std::string& packetizationMode) {
    return packetizationMode == "1" ? 0 : 1;
}

int get_h264_level_assymetry_allowed_priority(const std::string& levelAssymetryAllowed) {
    return levelAssymetryAllowed == "1" ? 0 : 1;
}

PayloadKinds make_payload_kinds(const std::vector<webrtc::SdpVideoFormat>& supportedFormats) {
    PayloadKinds kinds;
    kinds.emplace(kOpusPayloadType, PayloadKind::AUDIO);
    for (const models::OutgoingVideoFormat& format :
         models::OutgoingVideoFormat::assign_payload_types(supportedFormats)) {
        const webrtc::Codec codec = format.video_codec();
        // Codecs other than these two, VP9 among them, get no entry, so a lookup must expect
        // payload types the map does not hold.
        if (codec.name == webrtc::kVp8CodecName) {
            kinds.emplace(codec.id, PayloadKind::VP8);
        } else if (codec.name == webrtc::kH264CodecName) {
            kinds.emplace(codec.id, PayloadKind::H264);
        }
    }
    return kinds;
}

}  // namespace wrtc::interfaces
