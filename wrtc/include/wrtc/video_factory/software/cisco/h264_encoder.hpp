#pragma once

#include <wels/codec_api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/scoped_refptr.h"
#include "kit/video/codec_specific_info.h"
#include "kit/video/encoded_image.h"
#include "kit/video/h264_bitstream_parser.h"
#include "kit/video/i420_buffer.h"
#include "kit/video/scalability_mode.h"
#include "kit/video/scalable_video_controller.h"
#include "kit/video/video_codec.h"
#include "kit/video/video_encoder.h"

namespace wrtc::video_factory::openh264 {

// The settings of one simulcast layer of the encoder.
struct LayerConfig {
    int32_t simulcast_index = 0;
    int32_t width = -1;
    int32_t height = -1;
    bool sending = true;
    bool key_frame_request = false;
    float max_frame_rate = 0;
    uint32_t target_bps = 0;
    uint32_t max_bps = 0;
    bool frame_dropping_on = false;
    int32_t key_frame_interval = 0;
    int32_t num_temporal_layers = 1;

    // A layer that starts sending begins with a key frame.
    void set_stream_state(bool send);
};

// The H.264 encoder: one OpenH264 instance per simulcast stream, lower streams scaled from the
// layer above, pictures handed on in Annex B form with their QP and layer information.
class H264Encoder final : public webrtc::VideoEncoder {
public:
    explicit H264Encoder(const webrtc::Environment& env);
    ~H264Encoder() override;

    int32_t InitEncode(const webrtc::VideoCodec* codec_settings, const Settings& settings) override;
    int32_t RegisterEncodeCompleteCallback(webrtc::EncodedImageCallback* callback) override;
    int32_t Release() override;
    int32_t Encode(const webrtc::VideoFrame& frame,
                   const std::vector<webrtc::VideoFrameType>* frame_types) override;
    void SetRates(const RateControlParameters& parameters) override;
    EncoderInfo GetEncoderInfo() const override;

    static std::optional<webrtc::ScalabilityMode> scalability_mode_from_temporal_layers(
        int num_temporal_layers);
    // `type` is OpenH264's EVideoFrameType.
    static webrtc::VideoFrameType convert_to_video_frame_type(int type);
    static int number_of_threads(std::optional<int> encoder_thread_limit, int width, int height,
                                 int number_of_cores);

private:
    struct EncoderDeleter {
        void operator()(ISVCEncoder* encoder) const;
    };
    using EncoderPtr = std::unique_ptr<ISVCEncoder, EncoderDeleter>;

    void report_init();
    void report_error();
    SEncParamExt create_encoder_params(size_t i) const;
    static bool rtp_fragmentize(webrtc::EncodedImage& image, const SFrameBSInfo& info);

    bool reported_error = false;
    bool reported_init = false;
    size_t max_payload_size = 0;
    int number_of_cores = 0;
    std::optional<int> encoder_thread_limit;
    webrtc::VideoCodec codec_settings;
    const webrtc::Environment env;
    std::vector<uint8_t> tl0sync_limits;
    std::vector<EncoderPtr> encoders;
    std::vector<SSourcePicture> pictures;
    std::vector<webrtc::EncodedImage> encoded_images;
    webrtc::H264PacketizationMode packetization_mode;
    webrtc::H264BitstreamParser qp_parser;
    std::vector<webrtc::scoped_refptr<webrtc::I420Buffer>> downscaled_buffers;
    std::vector<std::unique_ptr<webrtc::ScalableVideoController>> svc_controllers;
    std::vector<LayerConfig> layers;
    webrtc::EncodedImageCallback* callback = nullptr;
    std::vector<std::optional<webrtc::ScalabilityMode>> scalability_modes;
    // The input at layer 0's size when the frame arrives at another size.
    webrtc::scoped_refptr<webrtc::I420Buffer> resized_input;
};

}  // namespace wrtc::video_factory::openh264
