/*
 * VP8 and VP9 share one libvpx encoder class and one decoder class, and these factories choose
 * between them by the codec type they pass. The environment reaches the encoders only, and the VP8
 * settings are ignored.
 */
#include "kit/video/libvpx_decoder.h"
#include "kit/video/libvpx_encoder.h"
#include "kit/video/vp8.h"
#include "kit/video/vp9.h"

namespace webrtc {

std::unique_ptr<VideoEncoder> CreateVp8Encoder(const Environment& env,
                                               Vp8EncoderSettings /*settings*/) {
    return std::make_unique<LibvpxEncoder>(env, kVideoCodecVP8);
}

std::unique_ptr<VideoDecoder> CreateVp8Decoder(const Environment& /*env*/) {
    return std::make_unique<LibvpxDecoder>(kVideoCodecVP8);
}

std::vector<SdpVideoFormat> SupportedVP9Codecs(bool add_scalability_modes) {
    std::vector<ScalabilityMode> modes;
    // The list stays empty unless asked for; then the single format names L1T1, one spatial and
    // one temporal layer.
    if (add_scalability_modes) modes = {ScalabilityMode::kL1T1};
    return {SdpVideoFormat(kVp9CodecName, {{"profile-id", "0"}}, modes)};
}

std::unique_ptr<VideoEncoder> CreateVp9Encoder(const Environment& env) {
    return std::make_unique<LibvpxEncoder>(env, kVideoCodecVP9);
}

std::unique_ptr<VideoDecoder> CreateVp9Decoder() {
    return std::make_unique<LibvpxDecoder>(kVideoCodecVP9);
}

}  // namespace webrtc
