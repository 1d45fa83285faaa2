#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kit/video/codec_specific_info.h"
#include "kit/video/encoded_image.h"
#include "kit/video/video_bitrate_allocation.h"
#include "kit/video/video_codec.h"
#include "kit/video/video_error_codes.h"
#include "kit/video/video_frame.h"
#include "kit/video/video_frame_buffer.h"
#include "kit/video/video_frame_type.h"

namespace webrtc {

// Receives the encoder's pictures, on the encoder's own sequence.
class EncodedImageCallback {
public:
    struct Result {
        enum Error { OK, ERROR_SEND_FAILED };
        explicit Result(Error error) : error(error) {}
        Result(Error error, uint32_t frame_id) : error(error), frame_id(frame_id) {}
        Error error;
        uint32_t frame_id = 0;
        bool drop_next_frame = false;
    };

    virtual ~EncodedImageCallback() = default;
    virtual Result OnEncodedImage(const EncodedImage& image,
                                  const CodecSpecificInfo* codec_specific_info) = 0;
};

class VideoEncoder {
public:
    struct QpThresholds {
        int low;
        int high;
    };

    // When quality scaling is on, the send pipeline lowers the resolution while the QP stays above
    // `high` and raises it again below `low`.
    struct ScalingSettings {
        enum KOff { kOff };
        ScalingSettings(KOff) {}  // NOLINT: implicit like the constant it stands for
        ScalingSettings(int low, int high) : thresholds(QpThresholds{low, high}) {}
        std::optional<QpThresholds> thresholds;
    };

    struct EncoderInfo {
        EncoderInfo();
        ScalingSettings scaling_settings;
        bool supports_native_handle = false;
        std::string implementation_name = "unknown";
        bool has_trusted_rate_controller = false;
        bool is_hardware_accelerated = true;
        bool supports_simulcast = false;
        std::vector<VideoFrameBuffer::Type> preferred_pixel_formats;
        // The pictures the encoder takes: each side at least `min_picture_side` pixels, and at
        // most `max_picture_macroblocks` 16x16 macroblocks in all, each side rounded up to whole
        // ones (0: no bound). The send pipeline carries any other picture at a size within them.
        int min_picture_side = 1;
        int max_picture_macroblocks = 0;
    };

    struct RateControlParameters {
        RateControlParameters() = default;
        RateControlParameters(const VideoBitrateAllocation& bitrate, double framerate_fps)
            : bitrate(bitrate), framerate_fps(framerate_fps) {}
        VideoBitrateAllocation bitrate;
        double framerate_fps = 0.0;
    };

    struct Capabilities {
        explicit Capabilities(bool loss_notification) : loss_notification(loss_notification) {}
        bool loss_notification;
    };

    struct Settings {
        Settings(const Capabilities& capabilities, int number_of_cores, size_t max_payload_size)
            : capabilities(capabilities),
              number_of_cores(number_of_cores),
              max_payload_size(max_payload_size) {}
        Capabilities capabilities;
        int number_of_cores;
        size_t max_payload_size;
        std::optional<int> encoder_thread_limit;
    };

    virtual ~VideoEncoder() = default;

    virtual int32_t InitEncode(const VideoCodec* codec_settings, const Settings& settings) = 0;
    virtual int32_t RegisterEncodeCompleteCallback(EncodedImageCallback* callback) = 0;
    virtual int32_t Release() = 0;
    // `frame_types` holds one entry per simulcast stream (key, delta or empty = skip), or is null.
    virtual int32_t Encode(const VideoFrame& frame,
                           const std::vector<VideoFrameType>* frame_types) = 0;
    virtual void SetRates(const RateControlParameters& parameters) = 0;
    virtual EncoderInfo GetEncoderInfo() const;
};

}  // namespace webrtc
