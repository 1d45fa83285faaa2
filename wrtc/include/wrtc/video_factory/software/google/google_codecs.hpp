#pragma once

#include <vector>
#include <wrtc/video_factory/video_base_config.hpp>

namespace wrtc::video_factory::google {

// VP8 and VP9 over libvpx.
void add_encoders(std::vector<VideoEncoderConfig>& encoders);
void add_decoders(std::vector<VideoDecoderConfig>& decoders);

}  // namespace wrtc::video_factory::google
