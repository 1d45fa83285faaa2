/*
 * Describes what audio can be negotiated (one Opus codec and three header extensions) and makes
 * the channels that carry it on a Call. The codec list and the audio state are built once, in the
 * constructor, and the getters hand out the same ones each time.
 */
#include "kit/pc/voice_engine.h"

#include "kit/audio/audio_mixer.h"
#include "kit/media_base/media_constants.h"
#include "kit/pc/voice_media_channel.h"
#include "kit/rtp/rtp_extension.h"

namespace webrtc {
namespace {

Codec MakeOpus() {
    Codec opus = CreateAudioCodec(kOpusPayloadType, kOpusCodecName, kOpusClockrate, kOpusChannels);
    // 10 ms is the shortest frame we accept; in-band FEC lets a lost packet be rebuilt from the
    // next one (RFC 7587).
    opus.SetParam("minptime", 10);
    opus.SetParam("useinbandfec", 1);
    // Transport-wide feedback reports on the sequence numbers carried by the
    // kTransportSequenceNumberUri extension listed below, so the two belong together.
    opus.AddFeedbackParam(FeedbackParam(kRtcpFbParamTransportCc));
    return opus;
}

}  // namespace

VoiceEngine::VoiceEngine(scoped_refptr<AudioDeviceModule> adm)
    : codecs_{MakeOpus()},
      audio_state_(AudioState::Create(
          {.audio_mixer = AudioMixerImpl::Create(), .audio_device_module = std::move(adm)})) {}

std::unique_ptr<VoiceMediaSendChannelInterface> VoiceEngine::CreateSendChannel(
    const Environment& /*env*/, Call* call, const MediaConfig& config, const AudioOptions& options,
    const CryptoOptions& crypto_options) {
    // The channels make their streams through the Call, so without one there is no channel and the
    // caller must handle null.
    if (call == nullptr) return nullptr;
    return std::make_unique<VoiceSendChannel>(call, config, options, crypto_options);
}

std::unique_ptr<VoiceMediaReceiveChannelInterface> VoiceEngine::CreateReceiveChannel(
    const Environment& /*env*/, Call* call, const MediaConfig& config, const AudioOptions& options,
    const CryptoOptions& crypto_options) {
    if (call == nullptr) return nullptr;
    return std::make_unique<VoiceReceiveChannel>(call, config, options, crypto_options);
}

// The ids 1 to 3 must stay distinct, since an id tells extensions apart within a packet.
std::vector<RtpHeaderExtensionCapability> VoiceEngine::GetRtpHeaderExtensions() const {
    return {
        {RtpExtension::kAudioLevelUri, 1},
        {RtpExtension::kAbsSendTimeUri, 2},
        {RtpExtension::kTransportSequenceNumberUri, 3},
    };
}

}  // namespace webrtc
