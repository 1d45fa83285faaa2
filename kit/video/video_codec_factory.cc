/*
 * Answers codec support queries from the format lists that the concrete factories return. Neither
 * default sets is_power_efficient, so it stays false unless a factory overrides the query.
 */
#include "kit/video/video_codec_factory.h"

#include <algorithm>

namespace webrtc {

CodecSupport VideoEncoderFactory::QueryCodecSupport(
    const SdpVideoFormat& format, std::optional<std::string> scalability_mode) const {
    CodecSupport support;
    for (const SdpVideoFormat& supported : GetSupportedFormats()) {
        if (!format.IsSameCodec(supported)) continue;
        if (!scalability_mode) {
            support.is_supported = true;
            break;
        }
        // A name that does not parse matches no entry and leaves the codec unsupported. A miss
        // moves on to the next format, because the same codec may be listed again with other
        // modes.
        const auto mode = ScalabilityModeFromString(*scalability_mode);
        if (mode &&
            std::find(supported.scalability_modes.begin(), supported.scalability_modes.end(),
                      *mode) != supported.scalability_modes.end()) {
            support.is_supported = true;
            break;
        }
    }
    return support;
}

CodecSupport VideoDecoderFactory::QueryCodecSupport(const SdpVideoFormat& format,
                                                    bool reference_scaling) const {
    CodecSupport support;
    if (reference_scaling) return support;
    // The list is returned by value, so it is kept in a local to give begin and end the same
    // vector.
    const auto formats = GetSupportedFormats();
    support.is_supported = std::any_of(formats.begin(), formats.end(), [&](const auto& supported) {
        return format.IsSameCodec(supported);
    });
    return support;
}

}  // namespace webrtc
