#include "kit/pc/voice_engine.h"

#include "kit/media_base/media_constants.h"
#include "kit/rtp/rtp_extension.h"

namespace webrtc {
namespace {

Codec MakeOpus() {
    Codec opus = CreateAudioCodec(kOpusPayloadType, kOpusCodecName, kOpusClockrate, kOpusChannels);
    // 10 ms is the shortest frame we accept; in-band FEC lets a lost packet be rebuilt from the
    // next one (RFC 7587).
    opus.SetParam("minptime", 10);
    opus.SetParam("useinbandfec", 1);
    opus.AddFeedbackParam(FeedbackParam(kRtcpFbParamTransportCc));
    return opus;
}

}  // namespace

VoiceEngine::VoiceEngine() : codecs_{MakeOpus()} {}

std::vector<RtpHeaderExtensionCapability> VoiceEngine::GetRtpHeaderExtensions() const {
    return {
        {RtpExtension::kAudioLevelUri, 1},
        {RtpExtension::kAbsSendTimeUri, 2},
        {RtpExtension::kTransportSequenceNumberUri, 3},
    };
}

}  // namespace webrtc
