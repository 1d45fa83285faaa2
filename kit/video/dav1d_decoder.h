#pragma once

#include <memory>

#include "kit/video/video_decoder.h"
#include "kit/video/video_frame_buffer_pool.h"

struct Dav1dContext;

namespace webrtc {

// AV1 over dav1d with one frame of delay at most. Decoded pictures are handed on without a
// copy: the frame's buffer keeps dav1d's picture until the last holder lets go.
class Dav1dDecoder final : public VideoDecoder {
public:
    Dav1dDecoder();
    ~Dav1dDecoder() override;

    bool Configure(const Settings& settings) override;
    using VideoDecoder::Decode;
    int32_t Decode(const EncodedImage& input_image, bool missing_frames,
                   int64_t render_time_ms) override;
    int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override;
    int32_t Release() override;
    DecoderInfo GetDecoderInfo() const override;

private:
    Dav1dContext* context_ = nullptr;
    DecodedImageCallback* callback_ = nullptr;
    // Monochrome pictures get grey chroma planes in a buffer of their own.
    VideoFrameBufferPool monochrome_pool_;
};

std::unique_ptr<VideoDecoder> CreateDav1dDecoder();

}  // namespace webrtc
