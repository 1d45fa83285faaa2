/*
 * Adds AV1 entries to the caller's codec lists, with libaom for encoding and dav1d for decoding.
 */
#include <wrtc/video_factory/software/vlc/vlc_codecs.hpp>

#include "kit/video/dav1d_decoder.h"
#include "kit/video/libaom_av1_encoder.h"

namespace wrtc::video_factory::vlc {

void add_encoders(std::vector<VideoEncoderConfig>& encoders) {
    encoders.emplace_back(webrtc::kVideoCodecAV1, [](const webrtc::SdpVideoFormat&) {
        return webrtc::CreateLibaomAv1Encoder(webrtc::CreateEnvironment());
    });
}

void add_decoders(std::vector<VideoDecoderConfig>& decoders) {
    decoders.emplace_back(webrtc::kVideoCodecAV1, [](const webrtc::SdpVideoFormat&) {
        // Built anew on each call, whatever SDP format is asked for, and needs no environment.
        return webrtc::CreateDav1dDecoder();
    });
}

}  // namespace wrtc::video_factory::vlc
