/*
 * Turns encoded VP8 or VP9 pictures into I420 frames for a registered callback. Configure opens
 * the libvpx context; Decode then takes one image at a time, peeks at its header to bound the
 * size, decodes it, copies the picture into a pooled buffer and calls the callback before
 * returning. Decode needs both a successful Configure and a callback, set in either order. Release
 * closes the context, and Configure can open it anew.
 */
#include "kit/video/libvpx_decoder.h"

#include <libyuv/convert.h>
#include <vpx/vp8dx.h>

#include <algorithm>
#include <climits>

#include "kit/base/logging.h"

namespace webrtc {
namespace {

// Key frames announcing pictures beyond 8K are refused before libvpx allocates them: network
// input must not make the decoder reserve gigabytes.
constexpr uint64_t kMaxFramePixels = 8192 * 4320;

}  // namespace

LibvpxDecoder::LibvpxDecoder(VideoCodecType type) : type_(type) {}

LibvpxDecoder::~LibvpxDecoder() {
    Release();
}

bool LibvpxDecoder::Configure(const Settings& settings) {
    Release();
    vpx_codec_dec_cfg_t config{};
    // Core counts outside 1 to 8 are clamped: 0 gives one thread, 16 gives eight.
    config.threads = static_cast<unsigned>(std::clamp(settings.number_of_cores(), 1, 8));
    vpx_codec_iface_t* iface = type_ == kVideoCodecVP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
    if (vpx_codec_dec_init(&context_, iface, &config, 0) != VPX_CODEC_OK) {
        RTC_LOG(LS_ERROR) << "Failed to initialize the libvpx decoder";
        return false;
    }
    // Set before the pool is resized, because Release destroys the context only when this flag is
    // on; a failed resize would otherwise leak it.
    initialized_ = true;
    if (settings.buffer_pool_size() &&
        !buffer_pool_.Resize(static_cast<size_t>(std::max(*settings.buffer_pool_size(), 0)))) {
        Release();
        return false;
    }
    return true;
}

int32_t LibvpxDecoder::Decode(const EncodedImage& input_image, bool /*missing_frames*/,
                              int64_t /*render_time_ms*/) {
    if (!initialized_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!input_image.data() || input_image.size() == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    if (input_image.size() > UINT_MAX) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    vpx_codec_stream_info_t info{};
    // libvpx rejects a stream info whose size field is not filled in, and the failed peek would
    // then bypass the size limit below.
    info.sz = sizeof(info);
    vpx_codec_iface_t* iface = type_ == kVideoCodecVP8 ? vpx_codec_vp8_dx() : vpx_codec_vp9_dx();
    // Only a key frame whose header parses is measured; if the peek fails, the data goes on to
    // vpx_codec_decode, whose result decides. Widening the width to 64 bits keeps the product from
    // wrapping: 65536x65536 would come out as 0 in 32 bits.
    if (vpx_codec_peek_stream_info(iface, input_image.data(),
                                   static_cast<unsigned int>(input_image.size()),
                                   &info) == VPX_CODEC_OK &&
        info.is_kf && uint64_t{info.w} * info.h > kMaxFramePixels) {
        RTC_LOG(LS_WARNING) << "Refusing a " << info.w << "x" << info.h << " key frame";
        return WEBRTC_VIDEO_CODEC_ERROR;
    }
    if (vpx_codec_decode(&context_, input_image.data(),
                         static_cast<unsigned int>(input_image.size()), nullptr,
                         0) != VPX_CODEC_OK) {
        RTC_LOG(LS_WARNING) << "libvpx decoding failed: " << vpx_codec_error(&context_);
        return WEBRTC_VIDEO_CODEC_ERROR;
    }
    vpx_codec_iter_t iter = nullptr;
    vpx_image_t* image = vpx_codec_get_frame(&context_, &iter);
    // Nothing to show: for instance a frame that only updates references.
    if (!image) return WEBRTC_VIDEO_CODEC_OK;
    // The copy below assumes chroma planes of half width and height, so a picture in another
    // layout, such as 4:4:4, must stop here.
    if (image->fmt != VPX_IMG_FMT_I420) {
        RTC_LOG(LS_WARNING) << "libvpx produced an unsupported image format " << image->fmt;
        return WEBRTC_VIDEO_CODEC_ERROR;
    }
    // These are the display dimensions; the decoder's own planes can be larger because of
    // alignment.
    const int width = static_cast<int>(image->d_w);
    const int height = static_cast<int>(image->d_h);
    scoped_refptr<I420Buffer> buffer = buffer_pool_.CreateI420Buffer(width, height);
    if (!buffer) return WEBRTC_VIDEO_CODEC_MEMORY;
    libyuv::I420Copy(image->planes[VPX_PLANE_Y], image->stride[VPX_PLANE_Y],
                     image->planes[VPX_PLANE_U], image->stride[VPX_PLANE_U],
                     image->planes[VPX_PLANE_V], image->stride[VPX_PLANE_V], buffer->MutableDataY(),
                     buffer->StrideY(), buffer->MutableDataU(), buffer->StrideU(),
                     buffer->MutableDataV(), buffer->StrideV(), width, height);
    // The quantizer is optional: if the query fails or gives a value outside 0 to 255, the frame
    // is still delivered, with no qp.
    int qp = -1;
    std::optional<uint8_t> reported_qp;
    if (vpx_codec_control(&context_, VPXD_GET_LAST_QUANTIZER, &qp) == VPX_CODEC_OK && qp >= 0 &&
        qp <= UINT8_MAX) {
        reported_qp = static_cast<uint8_t>(qp);
    }
    VideoFrame frame = VideoFrame::Builder()
                           .set_video_frame_buffer(buffer)
                           .set_rtp_timestamp(input_image.RtpTimestamp())
                           .set_color_space(input_image.ColorSpace())
                           .build();
    callback_->Decoded(frame, std::nullopt, reported_qp);
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t LibvpxDecoder::RegisterDecodeCompleteCallback(DecodedImageCallback* callback) {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
}

// The flag makes a repeated call do nothing. The callback stays registered, so decoding can resume
// after the next Configure.
int32_t LibvpxDecoder::Release() {
    if (initialized_) vpx_codec_destroy(&context_);
    initialized_ = false;
    return WEBRTC_VIDEO_CODEC_OK;
}

VideoDecoder::DecoderInfo LibvpxDecoder::GetDecoderInfo() const {
    DecoderInfo info;
    info.implementation_name = "libvpx";
    info.is_hardware_accelerated = false;
    return info;
}

}  // namespace webrtc
