// The voice engine: Opus, the one audio codec this kit encodes and decodes, its media
// channels, and the audio state that joins every receive stream to the audio device's playout.
#pragma once

#include <vector>

#include "kit/audio/audio_device_module.h"
#include "kit/pc/media_engine.h"

namespace webrtc {

// Opus is announced as in every browser: opus/48000/2 on payload type 111.
inline constexpr int kOpusPayloadType = 111;
inline constexpr int kOpusClockrate = 48000;
inline constexpr int kOpusChannels = 2;

class VoiceEngine final : public VoiceEngineInterface {
public:
    // Playout and recording go through `adm`; without one, received audio is mixed only for
    // whoever pulls it from the audio state's transport.
    explicit VoiceEngine(scoped_refptr<AudioDeviceModule> adm = nullptr);

    const std::vector<Codec>& send_codecs() const override { return codecs_; }
    const std::vector<Codec>& recv_codecs() const override { return codecs_; }
    std::vector<RtpHeaderExtensionCapability> GetRtpHeaderExtensions() const override;

    scoped_refptr<AudioState> GetAudioState() const override { return audio_state_; }
    std::unique_ptr<VoiceMediaSendChannelInterface> CreateSendChannel(
        const Environment& env, Call* call, const MediaConfig& config, const AudioOptions& options,
        const CryptoOptions& crypto_options) override;
    std::unique_ptr<VoiceMediaReceiveChannelInterface> CreateReceiveChannel(
        const Environment& env, Call* call, const MediaConfig& config, const AudioOptions& options,
        const CryptoOptions& crypto_options) override;

private:
    std::vector<Codec> codecs_;
    scoped_refptr<AudioState> audio_state_;
};

}  // namespace webrtc
