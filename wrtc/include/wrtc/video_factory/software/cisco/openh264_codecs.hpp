#pragma once

#include <vector>
#include <wrtc/video_factory/video_base_config.hpp>

namespace wrtc::video_factory::openh264 {

// H.264: the OpenH264 encoder adapter and the FFmpeg decoder adapter.
void add_encoders(std::vector<VideoEncoderConfig>& encoders);
void add_decoders(std::vector<VideoDecoderConfig>& decoders);

}  // namespace wrtc::video_factory::openh264
