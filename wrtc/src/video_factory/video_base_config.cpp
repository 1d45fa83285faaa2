/*
 * Ties a codec type to the SDP formats offered for it. The formats come from the internal list, a
 * supplied function or built-in defaults, in that order of precedence.
 */
#include <wrtc/video_factory/video_base_config.hpp>

#include "kit/video/h264_profile_level_id.h"
#include "kit/video/libaom_av1_encoder.h"
#include "kit/video/vp9.h"

namespace wrtc::video_factory {

VideoBaseConfig::VideoBaseConfig(webrtc::VideoCodecType codec, FormatsFunction formats)
    : codec(codec), formats(std::move(formats)) {}

VideoBaseConfig::VideoBaseConfig(const VideoBaseConfig&) = default;
VideoBaseConfig& VideoBaseConfig::operator=(const VideoBaseConfig&) = default;
VideoBaseConfig::~VideoBaseConfig() = default;

std::vector<webrtc::SdpVideoFormat> VideoBaseConfig::get_supported_formats() const {
    if (is_internal()) return get_internal_formats();
    // An empty function object would throw when called, so the defaults step in. A function that
    // returns an empty list is respected and gets no defaults.
    if (!formats) return get_default_formats();
    return formats();
}

std::vector<webrtc::SdpVideoFormat> VideoBaseConfig::get_default_formats() const {
    using webrtc::H264Level;
    using webrtc::H264Profile;
    switch (codec) {
        case webrtc::kVideoCodecVP8:
            return {webrtc::SdpVideoFormat(webrtc::kVp8CodecName)};
        case webrtc::kVideoCodecVP9:
            // The flag adds the scalability modes to the formats, as the last argument of
            // CreateH264Format does below.
            return webrtc::SupportedVP9Codecs(true);
        case webrtc::kVideoCodecAV1:
            return {webrtc::SdpVideoFormat(webrtc::kAv1CodecName, {},
                                           webrtc::LibaomAv1EncoderSupportedScalabilityModes())};
        case webrtc::kVideoCodecH264:
            // Two profiles times two packetization modes, all at level 3.1. Mode 1 allows a NAL
            // unit to be split over packets, mode 0 needs one packet per NAL unit; in each profile
            // mode 1 is listed first.
            return {
                webrtc::CreateH264Format(H264Profile::kProfileBaseline, H264Level::kLevel3_1, "1",
                                         true),
                webrtc::CreateH264Format(H264Profile::kProfileBaseline, H264Level::kLevel3_1, "0",
                                         true),
                webrtc::CreateH264Format(H264Profile::kProfileConstrainedBaseline,
                                         H264Level::kLevel3_1, "1", true),
                webrtc::CreateH264Format(H264Profile::kProfileConstrainedBaseline,
                                         H264Level::kLevel3_1, "0", true),
            };
        case webrtc::kVideoCodecH265:
            return {webrtc::SdpVideoFormat(webrtc::kH265CodecName)};
        // A generic codec has no SDP name to offer, so it ends in the empty list.
        case webrtc::kVideoCodecGeneric:
            break;
    }
    return {};
}

}  // namespace wrtc::video_factory
