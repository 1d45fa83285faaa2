#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/scoped_refptr.h"
#include "kit/video/encoded_image.h"
#include "kit/video/i420_buffer.h"
#include "kit/video/scalable_video_controller.h"
#include "kit/video/video_codec.h"
#include "kit/video/video_encoder.h"

namespace webrtc {

// The shared frame of the kit's software encoders (VP8, VP9, AV1): settings checks, one codec
// instance per simulcast stream with each lower stream scaled from the one above, rates, key
// frame requests, layer information and delivery. A codec supplies only its instance.
class SoftwareVideoEncoder : public VideoEncoder {
public:
    ~SoftwareVideoEncoder() override;

    int32_t InitEncode(const VideoCodec* codec_settings, const Settings& settings) final;
    int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) final;
    int32_t Release() final;
    int32_t Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* frame_types) final;
    void SetRates(const RateControlParameters& parameters) final;

    // What one codec instance is set up with.
    struct StreamConfig {
        int width = 0;
        int height = 0;
        uint32_t target_bps = 0;
        double framerate = 0;
        int threads = 1;
        unsigned int qp_max = 0;  // 0: the codec's default
        bool frame_dropping = false;
        int key_frame_interval = 0;  // 0: only on request
        VideoCodecMode mode = VideoCodecMode::kRealtimeVideo;
    };

    struct EncodedPicture {
        scoped_refptr<EncodedImageBuffer> data;
        bool key_frame = false;
        int qp = -1;
    };

    // One encoder instance of the codec library.
    class StreamEncoder {
    public:
        virtual ~StreamEncoder() = default;
        virtual bool Init(const StreamConfig& config) = 0;
        virtual bool SetRates(uint32_t target_bps, double framerate) = 0;
        // Encodes one picture of the configured size. No data in the result: the codec skipped
        // the picture. False: the codec failed.
        virtual bool Encode(const I420BufferInterface& picture, bool key_frame,
                            EncodedPicture& out) = 0;
    };

protected:
    SoftwareVideoEncoder(const Environment& env, VideoCodecType type, int max_streams);

    virtual std::unique_ptr<StreamEncoder> CreateStreamEncoder() const = 0;
    // The codec's part of the picture's codec-specific information.
    virtual void FillCodecSpecific(const EncodedPicture& picture,
                                   CodecSpecificInfo& info) const = 0;

private:
    struct Stream {
        int simulcast_index = 0;
        StreamConfig config;
        std::unique_ptr<StreamEncoder> encoder;
        std::unique_ptr<ScalableVideoController> controller;
        scoped_refptr<I420Buffer> scaled;  // this stream's picture when the input is larger
        bool sending = false;
        bool key_frame_request = true;
    };

    const Environment env_;
    const VideoCodecType type_;
    const int max_streams_;
    VideoCodec codec_;
    EncodedImageCallback* callback_ = nullptr;
    // Smallest first, in simulcast order.
    std::vector<Stream> streams_;
};

}  // namespace webrtc
