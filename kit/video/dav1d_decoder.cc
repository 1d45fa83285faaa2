/*
 * Decodes AV1 by passing each encoded image to dav1d and delivering the resulting picture through
 * the registered callback, inside the Decode call. Configure opens the context and a callback must
 * be registered before Decode does any work. Each decoded picture becomes shared property: the
 * frame buffer wraps its planes and keeps it referenced, except for 8-bit monochrome, which is
 * copied into a pooled buffer. Release closes the context but keeps the callback, so a later
 * Configure can carry on with it.
 */
#include "kit/video/dav1d_decoder.h"

#include <dav1d/dav1d.h>
#include <libyuv/planar_functions.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "kit/base/logging.h"
#include "kit/video/wrapped_buffers.h"

namespace webrtc {
namespace {

// Pictures beyond 8K are refused before dav1d allocates them: network input must not make the
// decoder reserve gigabytes.
constexpr unsigned kMaxFramePixels = 8192 * 4320;
constexpr int kMaxThreads = 8;
constexpr uint8_t kGreyChroma = 128;

using SharedPicture = std::shared_ptr<Dav1dPicture>;

// Moves dav1d's reference into a shared pointer whose deleter gives it back. The struct copy is
// shallow, so the source is cleared to leave a single owner of that reference.
SharedPicture TakePicture(Dav1dPicture& picture) {
    auto owned = std::shared_ptr<Dav1dPicture>(new Dav1dPicture(picture), [](Dav1dPicture* p) {
        dav1d_picture_unref(p);
        delete p;
    });
    std::memset(&picture, 0, sizeof(picture));
    return owned;
}

ColorSpace ColorSpaceOf(const Dav1dSequenceHeader* header) {
    // Without a sequence header the result is the default, unspecified colour space.
    if (!header) return ColorSpace();
    const int pri = header->pri;
    const int trc = header->trc;
    const int mtrx = header->mtrx;
    // Only numbers that have an enumerator pass. For example 9 becomes kBT2020, while 3 or 13
    // falls back to kUnspecified.
    const bool pri_ok = pri == 1 || (pri >= 4 && pri <= 12) || pri == 22;
    const bool trc_ok = trc == 1 || (trc >= 4 && trc <= 18);
    const bool mtrx_ok = mtrx == 0 || mtrx == 1 || (mtrx >= 4 && mtrx <= 11);
    return ColorSpace(
        pri_ok ? static_cast<ColorSpace::PrimaryID>(pri) : ColorSpace::PrimaryID::kUnspecified,
        trc_ok ? static_cast<ColorSpace::TransferID>(trc) : ColorSpace::TransferID::kUnspecified,
        mtrx_ok ? static_cast<ColorSpace::MatrixID>(mtrx) : ColorSpace::MatrixID::kUnspecified,
        header->color_range ? ColorSpace::RangeID::kFull : ColorSpace::RangeID::kLimited);
}

// Sample must match the picture's bit depth: uint8_t for 8 bits, uint16_t for 10. dav1d gives
// strides in bytes and the wrappers take samples, so 3840 bytes of uint16_t become 1920. Both
// chroma planes share stride[1]. The empty lambda matters for its capture, which keeps the picture
// alive as long as the buffer holds the lambda.
template <class Sample, class WrapFunction>
auto WrapPicture(const SharedPicture& picture, WrapFunction wrap) {
    const Dav1dPicture& p = *picture;
    const int sample_size = static_cast<int>(sizeof(Sample));
    return wrap(p.p.w, p.p.h, static_cast<const Sample*>(p.data[0]),
                static_cast<int>(p.stride[0]) / sample_size, static_cast<const Sample*>(p.data[1]),
                static_cast<int>(p.stride[1]) / sample_size, static_cast<const Sample*>(p.data[2]),
                static_cast<int>(p.stride[1]) / sample_size, [picture] {});
}

}  // namespace

Dav1dDecoder::Dav1dDecoder() = default;

Dav1dDecoder::~Dav1dDecoder() {
    Release();
}

bool Dav1dDecoder::Configure(const Settings& settings) {
    // Closes an earlier context, so configuring twice does not leak one.
    Release();
    Dav1dSettings s;
    dav1d_default_settings(&s);
    // A reported 0 cores gives 1 thread and 16 cores give 8.
    s.n_threads = std::clamp(settings.number_of_cores(), 1, kMaxThreads);
    s.max_frame_delay = 1;
    // Asks for only the highest spatial layer instead of a picture for every layer.
    s.all_layers = 0;
    s.frame_size_limit = kMaxFramePixels;
    if (dav1d_open(&context_, &s) != 0) {
        RTC_LOG(LS_ERROR) << "Failed to open the dav1d decoder";
        context_ = nullptr;
        return false;
    }
    return true;
}

int32_t Dav1dDecoder::Decode(const EncodedImage& input_image, bool /*missing_frames*/,
                             int64_t /*render_time_ms*/) {
    if (!context_ || !callback_) return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    if (!input_image.data() || input_image.size() == 0) return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;

    Dav1dData data{};
    // dav1d may hold on to its input after this call, so it gets a copy and the caller's buffer
    // stays free for reuse.
    uint8_t* bytes = dav1d_data_create(&data, input_image.size());
    if (!bytes) return WEBRTC_VIDEO_CODEC_MEMORY;
    std::memcpy(bytes, input_image.data(), input_image.size());
    int result = dav1d_send_data(context_, &data);
    // After a successful send dav1d owns the bytes and data is empty, which makes this a no-op;
    // otherwise it frees the copy.
    dav1d_data_unref(&data);
    if (result < 0 && result != DAV1D_ERR(EAGAIN)) {
        RTC_LOG(LS_WARNING) << "dav1d_send_data error: " << result;
        return WEBRTC_VIDEO_CODEC_ERROR;
    }
    Dav1dPicture decoded{};
    result = dav1d_get_picture(context_, &decoded);
    if (result == DAV1D_ERR(EAGAIN)) return WEBRTC_VIDEO_CODEC_OK;  // nothing to show yet
    if (result < 0) {
        RTC_LOG(LS_WARNING) << "dav1d_get_picture error: " << result;
        return WEBRTC_VIDEO_CODEC_ERROR;
    }
    // From here on every return path gives the picture back through the shared pointer.
    const SharedPicture picture = TakePicture(decoded);
    const Dav1dPicture& p = *picture;

    scoped_refptr<VideoFrameBuffer> buffer;
    if (p.p.bpc == 8) {
        switch (p.p.layout) {
            case DAV1D_PIXEL_LAYOUT_I420:
                buffer = WrapPicture<uint8_t>(picture, WrapI420Buffer);
                break;
            case DAV1D_PIXEL_LAYOUT_I422:
                buffer = WrapPicture<uint8_t>(picture, WrapI422Buffer);
                break;
            case DAV1D_PIXEL_LAYOUT_I444:
                buffer = WrapPicture<uint8_t>(picture, WrapI444Buffer);
                break;
            case DAV1D_PIXEL_LAYOUT_I400: {
                // The frame needs chroma planes that a monochrome picture lacks, so luma is copied
                // and both chroma planes are filled with 128, the neutral 8-bit value.
                scoped_refptr<I420Buffer> grey = monochrome_pool_.CreateI420Buffer(p.p.w, p.p.h);
                if (!grey) return WEBRTC_VIDEO_CODEC_MEMORY;
                libyuv::CopyPlane(static_cast<const uint8_t*>(p.data[0]),
                                  static_cast<int>(p.stride[0]), grey->MutableDataY(),
                                  grey->StrideY(), p.p.w, p.p.h);
                libyuv::SetPlane(grey->MutableDataU(), grey->StrideU(), grey->ChromaWidth(),
                                 grey->ChromaHeight(), kGreyChroma);
                libyuv::SetPlane(grey->MutableDataV(), grey->StrideV(), grey->ChromaWidth(),
                                 grey->ChromaHeight(), kGreyChroma);
                buffer = grey;
                break;
            }
        }
    } else if (p.p.bpc == 10) {
        switch (p.p.layout) {
            case DAV1D_PIXEL_LAYOUT_I420:
                buffer = WrapPicture<uint16_t>(picture, WrapI010Buffer);
                break;
            case DAV1D_PIXEL_LAYOUT_I422:
                buffer = WrapPicture<uint16_t>(picture, WrapI210Buffer);
                break;
            case DAV1D_PIXEL_LAYOUT_I444:
                buffer = WrapPicture<uint16_t>(picture, WrapI410Buffer);
                break;
            // Leaves buffer null, as do bit depths other than 8 and 10, and ends in the
            // unsupported error below.
            case DAV1D_PIXEL_LAYOUT_I400:
                break;
        }
    }
    if (!buffer) {
        RTC_LOG(LS_WARNING) << "dav1d picture of " << p.p.bpc << " bits, layout " << p.p.layout
                            << " is not supported";
        return WEBRTC_VIDEO_CODEC_ERROR;
    }
    // A colour space attached to the image takes precedence over the one in the bitstream.
    const ColorSpace color_space =
        input_image.ColorSpace() ? *input_image.ColorSpace() : ColorSpaceOf(p.seq_hdr);
    VideoFrame frame = VideoFrame::Builder()
                           .set_video_frame_buffer(buffer)
                           .set_rtp_timestamp(input_image.RtpTimestamp())
                           .set_color_space(color_space)
                           .build();
    std::optional<uint8_t> qp;
    // AV1's base quantizer index runs from 0 to 255, so it fits the byte.
    if (p.frame_hdr) qp = static_cast<uint8_t>(p.frame_hdr->quant.yac);
    callback_->Decoded(frame, std::nullopt, qp);
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t Dav1dDecoder::RegisterDecodeCompleteCallback(DecodedImageCallback* callback) {
    // The pointer is not owned and must stay valid while Decode can use it. Null makes Decode
    // return uninitialized.
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t Dav1dDecoder::Release() {
    if (context_) dav1d_close(&context_);
    context_ = nullptr;
    return WEBRTC_VIDEO_CODEC_OK;
}

VideoDecoder::DecoderInfo Dav1dDecoder::GetDecoderInfo() const {
    DecoderInfo info;
    info.implementation_name = "dav1d";
    info.is_hardware_accelerated = false;
    return info;
}

std::unique_ptr<VideoDecoder> CreateDav1dDecoder() {
    return std::make_unique<Dav1dDecoder>();
}

}  // namespace webrtc
