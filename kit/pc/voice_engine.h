// The voice engine: Opus, the one audio codec this kit encodes and decodes.
#pragma once

#include <vector>

#include "kit/pc/media_engine.h"

namespace webrtc {

// Opus is announced as in every browser: opus/48000/2 on payload type 111.
inline constexpr int kOpusPayloadType = 111;
inline constexpr int kOpusClockrate = 48000;
inline constexpr int kOpusChannels = 2;

class VoiceEngine final : public VoiceEngineInterface {
public:
    VoiceEngine();

    const std::vector<Codec>& send_codecs() const override { return codecs_; }
    const std::vector<Codec>& recv_codecs() const override { return codecs_; }
    std::vector<RtpHeaderExtensionCapability> GetRtpHeaderExtensions() const override;

private:
    std::vector<Codec> codecs_;
};

}  // namespace webrtc
