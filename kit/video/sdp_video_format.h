#pragma once

#include <map>
#include <string>
#include <vector>

#include "kit/video/scalability_mode.h"

namespace webrtc {

using CodecParameterMap = std::map<std::string, std::string>;

// A video codec as SDP names it: its name, its format parameters and the layer structures an
// encoder of it can produce.
struct SdpVideoFormat {
    SdpVideoFormat() = default;
    explicit SdpVideoFormat(std::string name);
    SdpVideoFormat(std::string name, CodecParameterMap parameters);
    SdpVideoFormat(std::string name, CodecParameterMap parameters,
                   std::vector<ScalabilityMode> scalability_modes);

    // Whether both describe the same codec: the same name (ignoring case) and the same values of
    // the parameters that change what a decoder must handle (H.264 profile and packetization
    // mode, VP9 profile-id, AV1 profile), with their defaults when absent.
    bool IsSameCodec(const SdpVideoFormat& other) const;

    std::string ToString() const;

    bool operator==(const SdpVideoFormat& other) const;
    bool operator!=(const SdpVideoFormat& other) const { return !(*this == other); }

    std::string name;
    CodecParameterMap parameters;
    std::vector<ScalabilityMode> scalability_modes;
};

}  // namespace webrtc
