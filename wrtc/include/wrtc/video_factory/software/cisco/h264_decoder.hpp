#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kit/video/color_space.h"
#include "kit/video/h264_bitstream_parser.h"
#include "kit/video/video_decoder.h"
#include "kit/video/video_frame_buffer_pool.h"

extern "C" {
struct AVCodecContext;
struct AVFrame;
}

namespace wrtc::video_factory::openh264 {

// The H.264 decoder over FFmpeg's libavcodec. FFmpeg decodes straight into pooled kit buffers,
// so a decoded picture reaches the kit without a copy.
class H264Decoder final : public webrtc::VideoDecoder {
public:
    H264Decoder();
    ~H264Decoder() override;

    bool Configure(const Settings& settings) override;
    using webrtc::VideoDecoder::Decode;
    int32_t Decode(const webrtc::EncodedImage& input_image, bool missing_frames,
                   int64_t render_time_ms) override;
    int32_t RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* callback) override;
    int32_t Release() override;

    bool is_initialized() const { return av_context != nullptr; }

    // FFmpeg's picture-buffer callbacks.
    static int av_get_buffer2(AVCodecContext* context, AVFrame* frame, int flags);
    static void av_free_buffer2(void* opaque, uint8_t* data);

private:
    struct ContextDeleter {
        void operator()(AVCodecContext* context) const;
    };
    struct FrameDeleter {
        void operator()(AVFrame* frame) const;
    };

    void report_init();
    void report_error();

    std::unique_ptr<AVCodecContext, ContextDeleter> av_context;
    webrtc::H264BitstreamParser qp_parser;
    std::unique_ptr<AVFrame, FrameDeleter> av_frame;
    webrtc::VideoFrameBufferPool buffer_pool;
    webrtc::DecodedImageCallback* callback = nullptr;
    bool reported_init = false;
    bool reported_error = false;
    // The input copied with FFmpeg's zeroed read-ahead padding behind it.
    std::vector<uint8_t> padded_input;
};

// The stream's colour description with the H.273 code points the kit knows; others become
// unspecified (range: invalid).
webrtc::ColorSpace extract_h264_color_space(const AVCodecContext* context);

}  // namespace wrtc::video_factory::openh264
