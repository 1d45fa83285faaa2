/*
 * Adds VP8 and VP9 entries to the caller's codec lists, each pairing a codec type with a function
 * that creates the encoder or decoder when called.
 */
#include <wrtc/video_factory/software/google/google_codecs.hpp>

#include "kit/video/vp8.h"
#include "kit/video/vp9.h"

namespace wrtc::video_factory::google {

void add_encoders(std::vector<VideoEncoderConfig>& encoders) {
    encoders.emplace_back(webrtc::kVideoCodecVP8, [](const webrtc::SdpVideoFormat&) {
        // The SDP format is ignored, so every VP8 encoder starts from default settings and an
        // environment of its own.
        return webrtc::CreateVp8Encoder(webrtc::CreateEnvironment(), webrtc::Vp8EncoderSettings{});
    });
    encoders.emplace_back(webrtc::kVideoCodecVP9, [](const webrtc::SdpVideoFormat&) {
        return webrtc::CreateVp9Encoder(webrtc::CreateEnvironment());
    });
}

void add_decoders(std::vector<VideoDecoderConfig>& decoders) {
    decoders.emplace_back(webrtc::kVideoCodecVP8, [](const webrtc::SdpVideoFormat&) {
        return webrtc::CreateVp8Decoder(webrtc::CreateEnvironment());
    });
    // Unlike the VP8 decoder, this one is created without an environment.
    decoders.emplace_back(webrtc::kVideoCodecVP9,
                          [](const webrtc::SdpVideoFormat&) { return webrtc::CreateVp9Decoder(); });
}

}  // namespace wrtc::video_factory::google
