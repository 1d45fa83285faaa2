/*
 * Collects the software codecs in two lists and builds the encoder and decoder factories from
 * them. The constructor fills the lists, so a new config is ready for use.
 */
#include <wrtc/video_factory/software/cisco/openh264_codecs.hpp>
#include <wrtc/video_factory/software/google/google_codecs.hpp>
#include <wrtc/video_factory/software/vlc/vlc_codecs.hpp>
#include <wrtc/video_factory/video_codec_factory.hpp>
#include <wrtc/video_factory/video_factory_config.hpp>

namespace wrtc::video_factory {

// Entries are appended, so the lists run VP8, VP9, AV1, H.264.
VideoFactoryConfig::VideoFactoryConfig() {
    google::add_encoders(encoders);
    google::add_decoders(decoders);
    vlc::add_encoders(encoders);
    vlc::add_decoders(decoders);
    openh264::add_encoders(encoders);
    openh264::add_decoders(decoders);
}

VideoFactoryConfig::~VideoFactoryConfig() {
    decoders.clear();
    encoders.clear();
}

std::unique_ptr<webrtc::VideoEncoderFactory> VideoFactoryConfig::create_video_encoder_factory()
    const {
    // The list is passed as a const lvalue and stays in place, so one config can create several
    // factories.
    return std::make_unique<VideoEncoderFactory>(encoders);
}

std::unique_ptr<webrtc::VideoDecoderFactory> VideoFactoryConfig::create_video_decoder_factory()
    const {
    return std::make_unique<VideoDecoderFactory>(decoders);
}

}  // namespace wrtc::video_factory
