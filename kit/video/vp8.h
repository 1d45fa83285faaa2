#pragma once

#include <memory>

#include "kit/base/environment.h"
#include "kit/video/video_decoder.h"
#include "kit/video/video_encoder.h"

namespace webrtc {

// Options of the VP8 encoder beyond its codec settings; the defaults are all the kit uses.
struct Vp8EncoderSettings {};

std::unique_ptr<VideoEncoder> CreateVp8Encoder(const Environment& env,
                                               Vp8EncoderSettings settings = {});
std::unique_ptr<VideoDecoder> CreateVp8Decoder(const Environment& env);

}  // namespace webrtc
