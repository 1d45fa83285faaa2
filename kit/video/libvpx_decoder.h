#pragma once

#include <vpx/vpx_decoder.h>

#include "kit/video/video_codec_type.h"
#include "kit/video/video_decoder.h"
#include "kit/video/video_frame_buffer_pool.h"

namespace webrtc {

// VP8 and VP9 (profile 0) over libvpx. Decoded pictures are copied into pooled buffers, since
// libvpx reuses its own frame memory on the next call.
class LibvpxDecoder final : public VideoDecoder {
public:
    // `type` is kVideoCodecVP8 or kVideoCodecVP9.
    explicit LibvpxDecoder(VideoCodecType type);
    ~LibvpxDecoder() override;

    bool Configure(const Settings& settings) override;
    using VideoDecoder::Decode;
    int32_t Decode(const EncodedImage& input_image, bool missing_frames,
                   int64_t render_time_ms) override;
    int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) override;
    int32_t Release() override;
    DecoderInfo GetDecoderInfo() const override;

private:
    const VideoCodecType type_;
    vpx_codec_ctx_t context_{};
    bool initialized_ = false;
    DecodedImageCallback* callback_ = nullptr;
    VideoFrameBufferPool buffer_pool_;
};

}  // namespace webrtc
