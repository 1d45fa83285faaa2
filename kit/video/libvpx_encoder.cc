/*
 * Encodes I420 pictures to VP8 or VP9 through libvpx, with one LibvpxStreamEncoder holding the
 * codec context of each stream. Its Init builds the configuration and opens the context, SetRates
 * adjusts the kept configuration, and Encode submits a picture and collects the resulting packets.
 * Init has to succeed first, since the other two work on the context it opens. LibvpxEncoder
 * supplies what depends on the codec: the stream encoders, the per-picture metadata and the
 * advertised capabilities.
 */
#include "kit/video/libvpx_encoder.h"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <algorithm>
#include <cstring>

namespace webrtc {
namespace {

constexpr int kMaxVp8Streams = kMaxSimulcastStreams;
constexpr int kVpxRtpTicksPerSecond = 90000;
// The quantizer limits use libvpx's external 0 to 63 scale, unlike the scaling thresholds below,
// so the two sets of numbers cannot be compared directly.
constexpr unsigned kVpxDefaultMinQuantizer = 2;
constexpr unsigned kVpxDefaultMaxQuantizer = 56;
constexpr unsigned kVpxDropFrameThreshold = 30;
// Percentage of the average frame budget that a key frame may use. At 1500 kbps and 30 fps the
// average is 50 kbit, so a key frame is held to about 150 kbit.
constexpr unsigned kVpxMaxIntraBitratePercent = 300;
// Real-time speed settings: fast enough for camera rates at 720p on one core.
constexpr int kVp8Speed = -6;
constexpr int kVp9Speed = 7;
constexpr unsigned kVp9CyclicRefreshAqMode = 3;
// Quality scaling thresholds on libvpx's internal quantizer scale.
constexpr int kVp8LowQp = 29;
constexpr int kVp8HighQp = 95;
constexpr int kVp9LowQp = 149;
constexpr int kVp9HighQp = 205;

class LibvpxStreamEncoder : public SoftwareVideoEncoder::StreamEncoder {
public:
    explicit LibvpxStreamEncoder(VideoCodecType type) : type_(type) {}
    ~LibvpxStreamEncoder() override {
        if (initialized_) vpx_codec_destroy(&context_);
    }

    // Any false return leaves the object fit only for destruction; the flag set after
    // vpx_codec_enc_init tells the destructor whether there is a context to destroy.
    bool Init(const SoftwareVideoEncoder::StreamConfig& config) override {
        vpx_codec_iface_t* iface =
            type_ == kVideoCodecVP8 ? vpx_codec_vp8_cx() : vpx_codec_vp9_cx();
        if (vpx_codec_enc_config_default(iface, &config_, 0) != VPX_CODEC_OK) return false;
        config_.g_w = static_cast<unsigned>(config.width);
        config_.g_h = static_cast<unsigned>(config.height);
        config_.g_timebase = {1, kVpxRtpTicksPerSecond};
        config_.g_threads = static_cast<unsigned>(config.threads);
        // With no look-ahead, libvpx does not hold pictures back, which lets Encode treat the
        // packets it reads as belonging to the picture it just submitted.
        config_.g_lag_in_frames = 0;
        config_.g_error_resilient = type_ == kVideoCodecVP8 ? VPX_ERROR_RESILIENT_DEFAULT : 0;
        config_.rc_end_usage = VPX_CBR;
        // libvpx takes kilobits per second. The division rounds down, and the floor of 1 keeps a
        // target below 1000 bps from becoming zero: 500 gives 1, 1500999 gives 1500.
        config_.rc_target_bitrate = std::max(1u, config.target_bps / 1000);
        config_.rc_min_quantizer = kVpxDefaultMinQuantizer;
        config_.rc_max_quantizer = config.qp_max > 0 ? config.qp_max : kVpxDefaultMaxQuantizer;
        // A percentage of the target buffer level, below which libvpx may skip pictures; zero
        // turns skipping off.
        config_.rc_dropframe_thresh = config.frame_dropping ? kVpxDropFrameThreshold : 0;
        config_.rc_undershoot_pct = 100;
        config_.rc_overshoot_pct = 15;
        // The three buffer sizes are in milliseconds of data at the target bitrate, so they keep
        // their meaning when SetRates changes it.
        config_.rc_buf_initial_sz = 500;
        config_.rc_buf_optimal_sz = 600;
        config_.rc_buf_sz = 1000;
        if (config.key_frame_interval > 0) {
            config_.kf_mode = VPX_KF_AUTO;
            config_.kf_max_dist = static_cast<unsigned>(config.key_frame_interval);
        } else {
            // Without an interval libvpx places no periodic key frames; later ones come from the
            // force flag in Encode.
            config_.kf_mode = VPX_KF_DISABLED;
        }
        if (vpx_codec_enc_init(&context_, iface, &config_, 0) != VPX_CODEC_OK) return false;
        initialized_ = true;
        frame_duration_ = DurationFor(config.framerate);
        const bool screen = config.mode == VideoCodecMode::kScreensharing;
        if (type_ == kVideoCodecVP8) {
            // The controls need an open context, hence their place after vpx_codec_enc_init. A
            // negative VP8 speed is used as a fixed level, whereas a positive one lets libvpx
            // adapt the speed to the time available.
            vpx_codec_control(&context_, VP8E_SET_CPUUSED, kVp8Speed);
            vpx_codec_control(&context_, VP8E_SET_STATIC_THRESHOLD, 1u);
            vpx_codec_control(&context_, VP8E_SET_MAX_INTRA_BITRATE_PCT, kVpxMaxIntraBitratePercent);
            vpx_codec_control(&context_, VP8E_SET_SCREEN_CONTENT_MODE, screen ? 1u : 0u);
        } else {
            vpx_codec_control(&context_, VP8E_SET_CPUUSED, kVp9Speed);
            vpx_codec_control(&context_, VP9E_SET_AQ_MODE, kVp9CyclicRefreshAqMode);
            vpx_codec_control(&context_, VP9E_SET_ROW_MT, 1u);
            vpx_codec_control(&context_, VP8E_SET_MAX_INTRA_BITRATE_PCT, kVpxMaxIntraBitratePercent);
            vpx_codec_control(&context_, VP9E_SET_TUNE_CONTENT,
                              screen ? VP9E_CONTENT_SCREEN : VP9E_CONTENT_DEFAULT);
        }
        return true;
    }

    // Passes the whole stored configuration again with only the bitrate changed. The frame rate
    // reaches libvpx through the duration given with each later picture.
    bool SetRates(uint32_t target_bps, double framerate) override {
        config_.rc_target_bitrate = std::max(1u, target_bps / 1000);
        frame_duration_ = DurationFor(framerate);
        return vpx_codec_enc_config_set(&context_, &config_) == VPX_CODEC_OK;
    }

    bool Encode(const I420BufferInterface& picture, bool key_frame,
                SoftwareVideoEncoder::EncodedPicture& out) override {
        vpx_image_t image;
        // Wrapping existing memory allocates nothing, so there is no image to free. The wrapper
        // derives planes and strides as if the picture were one packed block, so they are replaced
        // with the picture's real ones. The size comes from Init, so the picture must have those
        // dimensions.
        vpx_img_wrap(&image, VPX_IMG_FMT_I420, config_.g_w, config_.g_h, 1,
                     const_cast<uint8_t*>(picture.DataY()));
        image.planes[VPX_PLANE_Y] = const_cast<uint8_t*>(picture.DataY());
        image.planes[VPX_PLANE_U] = const_cast<uint8_t*>(picture.DataU());
        image.planes[VPX_PLANE_V] = const_cast<uint8_t*>(picture.DataV());
        image.stride[VPX_PLANE_Y] = picture.StrideY();
        image.stride[VPX_PLANE_U] = picture.StrideU();
        image.stride[VPX_PLANE_V] = picture.StrideV();
        const vpx_enc_frame_flags_t flags = key_frame ? VPX_EFLAG_FORCE_KF : 0;
        if (vpx_codec_encode(&context_, &image, pts_, frame_duration_, flags, VPX_DL_REALTIME) !=
            VPX_CODEC_OK) {
            return false;
        }
        // Timestamps must keep increasing, so the clock advances by the duration just used, even
        // when libvpx skips the picture. After a change from 30 to 15 fps, the step grows from
        // 3000 to 6000 ticks.
        pts_ += frame_duration_;

        // Gather the picture's packets into one buffer of exactly their size.
        size_t total = 0;
        std::vector<const vpx_codec_cx_pkt_t*> packets;
        vpx_codec_iter_t iter = nullptr;
        while (const vpx_codec_cx_pkt_t* packet = vpx_codec_get_cx_data(&context_, &iter)) {
            if (packet->kind != VPX_CODEC_CX_FRAME_PKT) continue;
            packets.push_back(packet);
            total += packet->data.frame.sz;
            // Taken from the output and not from the request, since libvpx can also produce a key
            // frame unasked, as it does for the first picture.
            if (packet->data.frame.flags & VPX_FRAME_IS_KEY) out.key_frame = true;
        }
        // A skipped picture is a success without output: out.data is left untouched.
        if (total == 0) return true;
        out.data = EncodedImageBuffer::Create(total);
        size_t offset = 0;
        for (const vpx_codec_cx_pkt_t* packet : packets) {
            std::memcpy(out.data->data() + offset, packet->data.frame.buf, packet->data.frame.sz);
            offset += packet->data.frame.sz;
        }
        int qp = -1;
        if (vpx_codec_control(&context_, VP8E_GET_LAST_QUANTIZER, &qp) == VPX_CODEC_OK) out.qp = qp;
        return true;
    }

private:
    // Length of a picture in 90 kHz ticks: 30 fps gives 3000. Rates below 1 count as 1, which
    // avoids a division by zero and caps the result at 90000.
    static unsigned long DurationFor(double framerate) {
        return static_cast<unsigned long>(kVpxRtpTicksPerSecond / std::max(framerate, 1.0));
    }

    const VideoCodecType type_;
    vpx_codec_enc_cfg_t config_{};
    vpx_codec_ctx_t context_{};
    bool initialized_ = false;
    vpx_codec_pts_t pts_ = 0;
    unsigned long frame_duration_ = kVpxRtpTicksPerSecond / 30;
};

}  // namespace

LibvpxEncoder::LibvpxEncoder(const Environment& env, VideoCodecType type)
    : SoftwareVideoEncoder(env, type, type == kVideoCodecVP8 ? kMaxVp8Streams : 1), type_(type) {}

std::unique_ptr<SoftwareVideoEncoder::StreamEncoder> LibvpxEncoder::CreateStreamEncoder() const {
    return std::make_unique<LibvpxStreamEncoder>(type_);
}

// Each branch starts from a fresh struct, so no field carries over from an earlier picture. For
// VP9, the scalability structure is announced with key frames, where a receiver can start.
void LibvpxEncoder::FillCodecSpecific(const EncodedPicture& picture,
                                      CodecSpecificInfo& info) const {
    if (type_ == kVideoCodecVP8) {
        info.codecSpecific.VP8 = CodecSpecificInfoVP8();
        return;
    }
    CodecSpecificInfoVP9& vp9 = info.codecSpecific.VP9;
    vp9 = CodecSpecificInfoVP9();
    vp9.inter_pic_predicted = !picture.key_frame;
    vp9.ss_data_available = picture.key_frame;
}

VideoEncoder::EncoderInfo LibvpxEncoder::GetEncoderInfo() const {
    EncoderInfo info;
    info.implementation_name = "libvpx";
    info.is_hardware_accelerated = false;
    info.supports_native_handle = false;
    info.has_trusted_rate_controller = false;
    info.supports_simulcast = type_ == kVideoCodecVP8;
    // These thresholds share the scale of the qp that Encode reads back, which differs between the
    // codecs; hence the separate pairs.
    info.scaling_settings = type_ == kVideoCodecVP8 ? ScalingSettings(kVp8LowQp, kVp8HighQp)
                                                    : ScalingSettings(kVp9LowQp, kVp9HighQp);
    info.preferred_pixel_formats = {VideoFrameBuffer::Type::kI420};
    return info;
}

}  // namespace webrtc
