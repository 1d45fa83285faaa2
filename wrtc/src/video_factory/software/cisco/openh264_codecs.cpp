/*
 * Adds H.264 entries to the caller's codec lists, each pairing the codec type with a function that
 * builds an H264Encoder or H264Decoder on demand.
 */
#include <wrtc/video_factory/software/cisco/h264_decoder.hpp>
#include <wrtc/video_factory/software/cisco/h264_encoder.hpp>
#include <wrtc/video_factory/software/cisco/openh264_codecs.hpp>

namespace wrtc::video_factory::openh264 {

void add_encoders(std::vector<VideoEncoderConfig>& encoders) {
    encoders.emplace_back(
        webrtc::kVideoCodecH264,
        [](const webrtc::SdpVideoFormat&) -> std::unique_ptr<webrtc::VideoEncoder> {
            // Each call makes a new encoder with its own environment; the requested SDP format has
            // no influence on it.
            return std::make_unique<H264Encoder>(webrtc::CreateEnvironment());
        });
}

void add_decoders(std::vector<VideoDecoderConfig>& decoders) {
    decoders.emplace_back(
        webrtc::kVideoCodecH264,
        [](const webrtc::SdpVideoFormat&) -> std::unique_ptr<webrtc::VideoDecoder> {
            return std::make_unique<H264Decoder>();
        });
}

}  // namespace wrtc::video_factory::openh264
