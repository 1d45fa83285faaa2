#pragma once

#include <memory>
#include <vector>
#include <wrtc/video_factory/video_base_config.hpp>

namespace wrtc::video_factory {

// The library's video codecs in the order it offers them: VP8, VP9, AV1, H.264. The
// peer-connection factory builds one, takes its two factories and drops it.
class VideoFactoryConfig {
public:
    VideoFactoryConfig();
    ~VideoFactoryConfig();

    std::unique_ptr<webrtc::VideoEncoderFactory> create_video_encoder_factory() const;
    std::unique_ptr<webrtc::VideoDecoderFactory> create_video_decoder_factory() const;

    std::vector<VideoEncoderConfig> encoders;
    std::vector<VideoDecoderConfig> decoders;
};

}  // namespace wrtc::video_factory
