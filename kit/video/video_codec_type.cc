/*
 * Maps codec types to their SDP names and back, using one switch as the name table for both
 * directions.
 */
#include "kit/video/video_codec_type.h"

#include <strings.h>

namespace webrtc {

const char* CodecTypeToPayloadString(VideoCodecType type) {
    switch (type) {
        case kVideoCodecVP8:
            return kVp8CodecName;
        case kVideoCodecVP9:
            return kVp9CodecName;
        case kVideoCodecAV1:
            return kAv1CodecName;
        case kVideoCodecH264:
            return kH264CodecName;
        case kVideoCodecH265:
            return kH265CodecName;
        case kVideoCodecGeneric:
            break;
    }
    // A value outside the enum also ends here, so the result is never null.
    return "Generic";
}

VideoCodecType PayloadStringToCodecType(const std::string& name) {
    for (VideoCodecType type :
         {kVideoCodecVP8, kVideoCodecVP9, kVideoCodecAV1, kVideoCodecH264, kVideoCodecH265}) {
        // "h264" gives kVideoCodecH264, while "Generic" and an empty name match nothing and fall
        // through.
        if (strcasecmp(name.c_str(), CodecTypeToPayloadString(type)) == 0) return type;
    }
    return kVideoCodecGeneric;
}

}  // namespace webrtc
