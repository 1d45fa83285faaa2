#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "kit/rtp/rtp_header_extension_map.h"

namespace webrtc {

// Every extension class has the same shape, which the packet builder relies on: kId (its type
// in the extension map), kUri, Parse(raw, out...), ValueSize(values...) (bytes the value needs)
// and Write(raw, values...) into exactly ValueSize bytes.

// RFC 6464 client-to-mixer audio level: a voice-activity bit and the level in -dBov (0..127).
class AudioLevelExtension {
public:
    static constexpr RTPExtensionType kId = kRtpExtensionAudioLevel;
    static constexpr uint8_t kValueSizeBytes = 1;
    static constexpr char kUri[] = "urn:ietf:params:rtp-hdrext:ssrc-audio-level";

    static bool Parse(std::span<const uint8_t> data, bool* voice_activity, uint8_t* audio_level);
    static constexpr size_t ValueSize(bool /*voice_activity*/, uint8_t /*audio_level*/) {
        return kValueSizeBytes;
    }
    static bool Write(std::span<uint8_t> data, bool voice_activity, uint8_t audio_level);
};

}  // namespace webrtc
