#pragma once

#include <memory>
#include <vector>

#include "kit/base/environment.h"
#include "kit/video/sdp_video_format.h"
#include "kit/video/video_decoder.h"
#include "kit/video/video_encoder.h"

namespace webrtc {

// The VP9 formats the kit encodes and decodes: profile 0 (8-bit 4:2:0).
std::vector<SdpVideoFormat> SupportedVP9Codecs(bool add_scalability_modes = false);

std::unique_ptr<VideoEncoder> CreateVp9Encoder(const Environment& env);
std::unique_ptr<VideoDecoder> CreateVp9Decoder();

}  // namespace webrtc
