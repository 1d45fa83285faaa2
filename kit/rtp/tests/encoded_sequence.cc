/*
 * Produces encoded video for tests by running a synthetic moving picture through a real encoder.
 * EncodeMovingPicture creates and initializes the encoder, registers a collector as its callback,
 * feeds the frames one by one and returns what the collector gathered. The callback has to be
 * registered before the first frame, and a failure at any step gives an empty vector rather than a
 * partial sequence.
 */
#include "encoded_sequence.h"

#include "kit/video/dav1d_decoder.h"
#include "kit/video/libaom_av1_encoder.h"
#include "kit/video/video_error_codes.h"
#include "kit/video/vp8.h"
#include "kit/video/vp9.h"
#include "test_sequence.h"

namespace webrtc {
namespace test {
namespace {

// One frame at 30 frames a second on the 90 kHz video RTP clock: 90000 / 30.
constexpr uint32_t kTicksPerFrame = 3000;
constexpr size_t kMaxPayloadSize = 1200;

class Collector : public EncodedImageCallback {
public:
    Result OnEncodedImage(const EncodedImage& image, const CodecSpecificInfo* info) override {
        // Dereferences `info`, so an encoder used here must pass codec information with its
        // images.
        frames.push_back({image, *info});
        return Result(Result::OK);
    }
    std::vector<EncodedFrame> frames;
};

}  // namespace

std::unique_ptr<VideoEncoder> CreateTestVideoEncoder(VideoCodecType type, const Environment& env) {
    switch (type) {
        case kVideoCodecVP8:
            return CreateVp8Encoder(env);
        case kVideoCodecVP9:
            return CreateVp9Encoder(env);
        case kVideoCodecAV1:
            return CreateLibaomAv1Encoder(env);
        default:
            return nullptr;
    }
}

std::unique_ptr<VideoDecoder> CreateTestVideoDecoder(VideoCodecType type, const Environment& env) {
    switch (type) {
        case kVideoCodecVP8:
            return CreateVp8Decoder(env);
        case kVideoCodecVP9:
            return CreateVp9Decoder();
        case kVideoCodecAV1:
            return CreateDav1dDecoder();
        default:
            return nullptr;
    }
}

bool InitTestEncoder(VideoEncoder& encoder, VideoCodecType type, int width, int height, unsigned kbps) {
    VideoCodec codec;
    codec.codecType = type;
    codec.width = static_cast<uint16_t>(width);
    codec.height = static_cast<uint16_t>(height);
    codec.startBitrate = kbps;
    codec.maxBitrate = 2 * kbps;
    codec.minBitrate = 30;
    codec.maxFramerate = 30;
    const VideoEncoder::Settings settings(VideoEncoder::Capabilities(false), 2, kMaxPayloadSize);
    return encoder.InitEncode(&codec, settings) == WEBRTC_VIDEO_CODEC_OK;
}

std::vector<EncodedFrame> EncodeMovingPicture(VideoCodecType type, int width, int height, int frames,
                                              unsigned kbps, const std::set<int>& key_frames) {
    const Environment env = CreateEnvironment();
    auto encoder = CreateTestVideoEncoder(type, env);
    Collector collector;
    // The null test has to come first, because InitTestEncoder takes the encoder by reference.
    if (!encoder || !InitTestEncoder(*encoder, type, width, height, kbps)) return {};
    encoder->RegisterEncodeCompleteCallback(&collector);
    for (int i = 0; i < frames; ++i) {
        const std::vector<VideoFrameType> types = {key_frames.count(i) ? VideoFrameType::kVideoFrameKey
                                                                       : VideoFrameType::kVideoFrameDelta};
        // Both clocks run at 30 frames a second: frame 30 has RTP time 90000 and 999990
        // microseconds.
        const VideoFrame frame = VideoFrame::Builder()
                                     .set_video_frame_buffer(MovingPicture(width, height, i))
                                     .set_rtp_timestamp(static_cast<uint32_t>(i) * kTicksPerFrame)
                                     .set_timestamp_us(i * 33333)
                                     .build();
        if (encoder->Encode(frame, &types) != WEBRTC_VIDEO_CODEC_OK) return {};
    }
    // Released while the collector still exists; as the later local, it is destroyed before the
    // encoder.
    encoder->Release();
    // A member of a local is not moved implicitly, so without std::move the frames would be
    // copied.
    return std::move(collector.frames);
}

}  // namespace test
}  // namespace webrtc
