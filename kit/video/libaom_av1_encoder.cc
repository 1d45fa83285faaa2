/*
 * Encodes AV1 in real time with libaom behind the shared SoftwareVideoEncoder. LibaomAv1Encoder
 * supplies the codec-specific pieces and creates LibaomStreamEncoder objects, each owning one
 * libaom context. Init must succeed before SetRates or Encode, since both work on that context and
 * on the configuration Init stored. Encode wraps the caller's planes without copying, advances its
 * own 90 kHz clock and joins the resulting packets into one buffer.
 */
#include "kit/video/libaom_av1_encoder.h"

#include <aom/aom_encoder.h>
#include <aom/aomcx.h>

#include <algorithm>
#include <cstring>

namespace webrtc {
namespace {

constexpr int kRtpTicksPerSecond = 90000;
// These two limits use libaom's 0..63 configuration scale, unlike the 0..255 index used for the
// scaling thresholds below.
constexpr unsigned kDefaultMinQuantizer = 10;
constexpr unsigned kDefaultMaxQuantizer = 56;
constexpr unsigned kDropFrameThreshold = 30;
constexpr unsigned kMaxIntraBitratePercent = 300;
constexpr unsigned kCyclicRefreshAqMode = 3;
// Quality scaling thresholds on libaom's 0..255 quantizer index.
constexpr int kLowQindex = 145;
constexpr int kHighQindex = 205;

// Real-time speed by picture size: smaller pictures can afford more effort per pixel.
int SpeedFor(int width, int height) {
    // The product is 64-bit so that large dimensions cannot overflow. 640x360 is 230400 pixels,
    // under the 307200 of the second step, and gets speed 8; 1280x720 gets 9.
    const int64_t pixels = int64_t{width} * height;
    if (pixels <= 320 * 180) return 7;
    if (pixels <= 640 * 480) return 8;
    return 9;
}

class LibaomStreamEncoder : public SoftwareVideoEncoder::StreamEncoder {
public:
    ~LibaomStreamEncoder() override {
        // The context may be destroyed only after aom_codec_enc_init has succeeded; Init can
        // return before that.
        if (initialized_) aom_codec_destroy(&context_);
    }

    bool Init(const SoftwareVideoEncoder::StreamConfig& config) override {
        if (aom_codec_enc_config_default(aom_codec_av1_cx(), &config_, AOM_USAGE_REALTIME) !=
            AOM_CODEC_OK) {
            return false;
        }
        config_.g_w = static_cast<unsigned>(config.width);
        config_.g_h = static_cast<unsigned>(config.height);
        config_.g_timebase = {1, kRtpTicksPerSecond};
        config_.g_threads = static_cast<unsigned>(config.threads);
        // With no lookahead, a picture's output is available right after its own encode call,
        // which Encode relies on when it collects packets.
        config_.g_lag_in_frames = 0;
        config_.g_error_resilient = 0;
        config_.rc_end_usage = AOM_CBR;
        // libaom takes kilobits per second. Integer division would turn a target below 1000 bps
        // into 0, so 1 is the floor.
        config_.rc_target_bitrate = std::max(1u, config.target_bps / 1000);
        config_.rc_min_quantizer = kDefaultMinQuantizer;
        config_.rc_max_quantizer = config.qp_max > 0 ? config.qp_max : kDefaultMaxQuantizer;
        // The threshold is a percentage of buffer fullness below which libaom may drop frames; 0
        // turns dropping off.
        config_.rc_dropframe_thresh = config.frame_dropping ? kDropFrameThreshold : 0;
        config_.rc_undershoot_pct = 50;
        config_.rc_overshoot_pct = 50;
        // Buffer sizes are in milliseconds of data at the target bitrate.
        config_.rc_buf_initial_sz = 600;
        config_.rc_buf_optimal_sz = 600;
        config_.rc_buf_sz = 1000;
        // libaom must keep its own kf_max_dist when automatic key frames are off: a distance
        // of 0 makes it fail on the first inter frame.
        if (config.key_frame_interval > 0) {
            config_.kf_mode = AOM_KF_AUTO;
            config_.kf_max_dist = static_cast<unsigned>(config.key_frame_interval);
        } else {
            // This stops only automatic key frames; Encode can still force one with
            // AOM_EFLAG_FORCE_KF.
            config_.kf_mode = AOM_KF_DISABLED;
        }
        if (aom_codec_enc_init(&context_, aom_codec_av1_cx(), &config_, 0) != AOM_CODEC_OK) {
            return false;
        }
        initialized_ = true;
        frame_duration_ = DurationFor(config.framerate);
        const bool screen = config.mode == VideoCodecMode::kScreensharing;
        // Controls act on a live context, so they have to follow aom_codec_enc_init. The speed is
        // chosen once from the initial size, and SetRates does not revisit it.
        aom_codec_control(&context_, AOME_SET_CPUUSED, SpeedFor(config.width, config.height));
        aom_codec_control(&context_, AV1E_SET_AQ_MODE, kCyclicRefreshAqMode);
        aom_codec_control(&context_, AV1E_SET_ENABLE_TPL_MODEL, 0);
        aom_codec_control(&context_, AV1E_SET_DELTAQ_MODE, 0);
        aom_codec_control(&context_, AV1E_SET_ROW_MT, 1);
        // Caps a key frame at 300 percent of the average frame budget: at 1000 kbps and 25 fps the
        // average is 40 kbit, so the cap is 120 kbit.
        aom_codec_control(&context_, AOME_SET_MAX_INTRA_BITRATE_PCT, kMaxIntraBitratePercent);
        aom_codec_control(&context_, AV1E_SET_TUNE_CONTENT,
                          screen ? AOM_CONTENT_SCREEN : AOM_CONTENT_DEFAULT);
        return true;
    }

    bool SetRates(uint32_t target_bps, double framerate) override {
        config_.rc_target_bitrate = std::max(1u, target_bps / 1000);
        frame_duration_ = DurationFor(framerate);
        // libaom takes the whole configuration again, which is why config_ is kept after Init with
        // its other settings unchanged.
        return aom_codec_enc_config_set(&context_, &config_) == AOM_CODEC_OK;
    }

    bool Encode(const I420BufferInterface& picture, bool key_frame,
                SoftwareVideoEncoder::EncodedPicture& out) override {
        aom_image_t image;
        // The size comes from the configuration and not from the picture, so the picture must have
        // the dimensions given to Init.
        aom_img_wrap(&image, AOM_IMG_FMT_I420, config_.g_w, config_.g_h, 1,
                     const_cast<uint8_t*>(picture.DataY()));
        // aom_img_wrap derives plane addresses from one contiguous block. The picture's planes may
        // lie elsewhere with other strides, so they are all set by hand. The const_casts only
        // satisfy libaom's non-const image type.
        image.planes[AOM_PLANE_Y] = const_cast<uint8_t*>(picture.DataY());
        image.planes[AOM_PLANE_U] = const_cast<uint8_t*>(picture.DataU());
        image.planes[AOM_PLANE_V] = const_cast<uint8_t*>(picture.DataV());
        image.stride[AOM_PLANE_Y] = picture.StrideY();
        image.stride[AOM_PLANE_U] = picture.StrideU();
        image.stride[AOM_PLANE_V] = picture.StrideV();
        const aom_enc_frame_flags_t flags = key_frame ? AOM_EFLAG_FORCE_KF : 0;
        if (aom_codec_encode(&context_, &image, pts_, frame_duration_, flags) != AOM_CODEC_OK) {
            return false;
        }
        // Timestamps advance by the nominal frame duration, not by capture time, and only after a
        // successful encode.
        pts_ += frame_duration_;

        size_t total = 0;
        // The packets point into memory owned by libaom that lasts until the next encode call, so
        // their bytes are copied out below. Summing the sizes first allows a single allocation.
        std::vector<const aom_codec_cx_pkt_t*> packets;
        aom_codec_iter_t iter = nullptr;
        while (const aom_codec_cx_pkt_t* packet = aom_codec_get_cx_data(&context_, &iter)) {
            if (packet->kind != AOM_CODEC_CX_FRAME_PKT) continue;
            packets.push_back(packet);
            total += packet->data.frame.sz;
            if (packet->data.frame.flags & AOM_FRAME_IS_KEY) out.key_frame = true;
        }
        // No output is not an error: the rate control may have dropped the frame. The caller sees
        // success with out.data left as it was.
        if (total == 0) return true;
        out.data = EncodedImageBuffer::Create(total);
        size_t offset = 0;
        for (const aom_codec_cx_pkt_t* packet : packets) {
            std::memcpy(out.data->data() + offset, packet->data.frame.buf, packet->data.frame.sz);
            offset += packet->data.frame.sz;
        }
        int qp = -1;
        // This control reports the 0..255 index, the same scale as kLowQindex and kHighQindex. If
        // it fails, out.qp is left untouched.
        if (aom_codec_control(&context_, AOME_GET_LAST_QUANTIZER, &qp) == AOM_CODEC_OK) {
            out.qp = qp;
        }
        return true;
    }

private:
    static unsigned long DurationFor(double framerate) {
        // 30 fps gives 90000 / 30 = 3000 ticks. Rates below 1, including 0, count as 1 fps, which
        // avoids a division by zero and caps the duration at 90000.
        return static_cast<unsigned long>(kRtpTicksPerSecond / std::max(framerate, 1.0));
    }

    aom_codec_enc_cfg_t config_{};
    aom_codec_ctx_t context_{};
    bool initialized_ = false;
    aom_codec_pts_t pts_ = 0;
    unsigned long frame_duration_ = kRtpTicksPerSecond / 30;
};

}  // namespace

LibaomAv1Encoder::LibaomAv1Encoder(const Environment& env)
    : SoftwareVideoEncoder(env, kVideoCodecAV1, 1) {}

std::unique_ptr<SoftwareVideoEncoder::StreamEncoder> LibaomAv1Encoder::CreateStreamEncoder() const {
    return std::make_unique<LibaomStreamEncoder>();
}

// AV1 adds nothing to the codec-specific info, so both arguments stay unused.
void LibaomAv1Encoder::FillCodecSpecific(const EncodedPicture& /*picture*/,
                                         CodecSpecificInfo& /*info*/) const {}

VideoEncoder::EncoderInfo LibaomAv1Encoder::GetEncoderInfo() const {
    EncoderInfo info;
    info.implementation_name = "libaom";
    info.is_hardware_accelerated = false;
    info.supports_native_handle = false;
    info.has_trusted_rate_controller = true;
    info.supports_simulcast = false;
    // Quality scaling compares these thresholds with the QP that Encode reports, so both must stay
    // on the same scale.
    info.scaling_settings = ScalingSettings(kLowQindex, kHighQindex);
    info.preferred_pixel_formats = {VideoFrameBuffer::Type::kI420};
    return info;
}

std::unique_ptr<VideoEncoder> CreateLibaomAv1Encoder(const Environment& env) {
    return std::make_unique<LibaomAv1Encoder>(env);
}

std::vector<ScalabilityMode> LibaomAv1EncoderSupportedScalabilityModes() {
    // Init configures no spatial or temporal layers, so a single layer is the only mode offered.
    return {ScalabilityMode::kL1T1};
}

}  // namespace webrtc
