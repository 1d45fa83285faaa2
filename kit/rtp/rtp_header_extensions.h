#pragma once

#include <cstdint>
#include <span>

#include "kit/rtp/rtp_header_extension_map.h"

namespace webrtc {

// RFC 6464 client-to-mixer audio level: a voice-activity bit and the level in -dBov (0..127).
class AudioLevelExtension {
public:
    static constexpr RTPExtensionType kId = kRtpExtensionAudioLevel;
    static constexpr uint8_t kValueSizeBytes = 1;
    static constexpr char kUri[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";

    static bool Parse(std::span<const uint8_t> data, bool* voice_activity, uint8_t* audio_level);
    static bool Write(std::span<uint8_t> data, bool voice_activity, uint8_t audio_level);
};

}  // namespace webrtc
