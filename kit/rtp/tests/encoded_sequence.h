#pragma once

#include <memory>
#include <set>
#include <vector>

#include "kit/base/environment.h"
#include "kit/video/codec_specific_info.h"
#include "kit/video/encoded_image.h"
#include "kit/video/video_decoder.h"
#include "kit/video/video_encoder.h"

namespace webrtc {
namespace test {

// One picture as an encoder handed it out.
struct EncodedFrame {
    EncodedImage image;
    CodecSpecificInfo info;
    std::vector<uint8_t> bytes() const { return std::vector<uint8_t>(image.data(), image.data() + image.size()); }
};

// The kit's encoder and decoder for VP8, VP9 or AV1 (null for others).
std::unique_ptr<VideoEncoder> CreateTestVideoEncoder(VideoCodecType type, const Environment& env);
std::unique_ptr<VideoDecoder> CreateTestVideoDecoder(VideoCodecType type, const Environment& env);

// Initializes `encoder` for one stream of that size at `kbps`, 30 frames a second.
bool InitTestEncoder(VideoEncoder& encoder, VideoCodecType type, int width, int height, unsigned kbps);

// The moving test picture (test::MovingPicture) through the kit's encoder, frame i at RTP time
// 3000 i; key frames at the first frame and where `key_frames` asks.
std::vector<EncodedFrame> EncodeMovingPicture(VideoCodecType type, int width, int height, int frames,
                                              unsigned kbps, const std::set<int>& key_frames);

}  // namespace test
}  // namespace webrtc
