#include "kit/rtp/rtp_header_extensions.h"

namespace webrtc {

bool AudioLevelExtension::Parse(std::span<const uint8_t> data, bool* voice_activity,
                                uint8_t* audio_level) {
    if (data.size() != kValueSizeBytes) return false;
    *voice_activity = (data[0] & 0x80) != 0;
    *audio_level = data[0] & 0x7f;
    return true;
}

bool AudioLevelExtension::Write(std::span<uint8_t> data, bool voice_activity,
                                uint8_t audio_level) {
    if (data.size() != kValueSizeBytes || audio_level > 0x7f) return false;
    data[0] = static_cast<uint8_t>((voice_activity ? 0x80 : 0) | audio_level);
    return true;
}

}  // namespace webrtc
