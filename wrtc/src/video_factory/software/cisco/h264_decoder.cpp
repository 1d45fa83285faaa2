extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <wrtc/video_factory/software/cisco/h264_decoder.hpp>

#include "kit/base/logging.h"
#include "kit/base/metrics.h"
#include "kit/video/video_frame.h"
#include "kit/video/wrapped_buffers.h"

namespace wrtc::video_factory::openh264 {
namespace {

// Event values are histogram buckets, so they must stay below kEventBuckets.
constexpr char kEventMetric[] = "WebRTC.Video.H264DecoderImpl.Event";
constexpr int kEventBuckets = 16;
constexpr int kEventInit = 0;
constexpr int kEventError = 1;
constexpr bool kZeroInitializeBuffers = true;

using webrtc::VideoFrameBuffer;

// The buffer kind FFmpeg's pixel format decodes into; none for formats the kit cannot hold.
std::optional<VideoFrameBuffer::Type> BufferTypeFor(int format) {
    // The J formats share the plane layout of their plain counterparts and differ in colour range,
    // which extract_h264_color_space reads from the context instead.
    switch (format) {
        case AV_PIX_FMT_YUV420P:
        case AV_PIX_FMT_YUVJ420P:
            return VideoFrameBuffer::Type::kI420;
        case AV_PIX_FMT_YUV422P:
        case AV_PIX_FMT_YUVJ422P:
            return VideoFrameBuffer::Type::kI422;
        case AV_PIX_FMT_YUV444P:
        case AV_PIX_FMT_YUVJ444P:
            return VideoFrameBuffer::Type::kI444;
        case AV_PIX_FMT_YUV420P10LE:
            return VideoFrameBuffer::Type::kI010;
        case AV_PIX_FMT_YUV422P10LE:
            return VideoFrameBuffer::Type::kI210;
        case AV_PIX_FMT_YUV444P10LE:
            return VideoFrameBuffer::Type::kI410;
        default:
            return std::nullopt;
    }
}

// Points FFmpeg's frame at a pool buffer's planes (line sizes in bytes) and returns the bytes
// the planes span.
template <class Buffer>
size_t AttachPlanes(Buffer& buffer, AVFrame* frame) {
    using Sample = typename Buffer::Sample;
    frame->data[0] = reinterpret_cast<uint8_t*>(buffer.MutableDataY());
    frame->data[1] = reinterpret_cast<uint8_t*>(buffer.MutableDataU());
    frame->data[2] = reinterpret_cast<uint8_t*>(buffer.MutableDataV());
    // The kit counts strides in samples and FFmpeg in bytes: a 10-bit stride of 64 samples becomes
    // 128.
    frame->linesize[0] = buffer.StrideY() * static_cast<int>(sizeof(Sample));
    frame->linesize[1] = buffer.StrideU() * static_cast<int>(sizeof(Sample));
    frame->linesize[2] = buffer.StrideV() * static_cast<int>(sizeof(Sample));
    // An 8-bit 4:2:0 buffer of 64x48 gives 3072 + 2 * 32 * 24 = 4608 bytes; with 16-bit samples it
    // gives 9216.
    const size_t luma = size_t{1} * static_cast<size_t>(buffer.width()) * buffer.height();
    const size_t chroma =
        size_t{1} * static_cast<size_t>(buffer.ChromaWidth()) * buffer.ChromaHeight();
    return (luma + 2 * chroma) * sizeof(Sample);
}

// A view of FFmpeg's (possibly cropped) picture that keeps the pool buffer alive.
template <class Buffer>
webrtc::scoped_refptr<VideoFrameBuffer> Attach(webrtc::scoped_refptr<Buffer> buffer, AVFrame* frame,
                                               size_t& total) {
    // The pool had no buffer to give; total stays untouched and av_get_buffer2 reports the
    // failure.
    if (!buffer) return nullptr;
    total = AttachPlanes(*buffer, frame);
    return buffer;
}

// Wraps the decoded planes without copying. Size and plane pointers come from the frame, not the
// pool buffer, because the buffer has aligned dimensions and FFmpeg may have moved the pointers to
// apply cropping.
template <class Sample, class Wrap>
webrtc::scoped_refptr<VideoFrameBuffer> WrapPicture(
    const AVFrame& frame, const webrtc::scoped_refptr<VideoFrameBuffer>& pooled, Wrap wrap) {
    const int divisor = static_cast<int>(sizeof(Sample));
    // The release callback does nothing when called; its capture holds the reference that keeps
    // the pixels alive for as long as the wrapper exists.
    return wrap(frame.width, frame.height, reinterpret_cast<const Sample*>(frame.data[0]),
                frame.linesize[0] / divisor, reinterpret_cast<const Sample*>(frame.data[1]),
                frame.linesize[1] / divisor, reinterpret_cast<const Sample*>(frame.data[2]),
                frame.linesize[2] / divisor, [pooled] {});
}

// Casting works because FFmpeg and the kit use the same standard code numbers; codes outside the
// known set become unspecified.
template <class Id>
Id PassThrough(int value, bool known, Id unspecified) {
    return known ? static_cast<Id>(value) : unspecified;
}

}  // namespace

void H264Decoder::ContextDeleter::operator()(AVCodecContext* context) const {
    // FFmpeg wants the pointer's address so it can null it; here that clears only the local
    // parameter.
    avcodec_free_context(&context);
}

void H264Decoder::FrameDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

// Has the pool zero new buffers, so areas the decoder never writes hold defined bytes.
H264Decoder::H264Decoder() : buffer_pool(kZeroInitializeBuffers) {}

H264Decoder::~H264Decoder() {
    Release();
}

// Counted once per decoder: Release() leaves the flag set, so configuring again adds no event.
void H264Decoder::report_init() {
    if (reported_init) return;
    RTC_HISTOGRAM_ENUMERATION(kEventMetric, kEventInit, kEventBuckets);
    reported_init = true;
}

void H264Decoder::report_error() {
    if (reported_error) return;
    RTC_HISTOGRAM_ENUMERATION(kEventMetric, kEventError, kEventBuckets);
    reported_error = true;
}

// Can be called again: the old context and frame are dropped first, while the registered callback
// stays. The context must be fully set up before avcodec_open2, and Decode() needs both the
// context and the frame.
bool H264Decoder::Configure(const Settings& settings) {
    report_init();
    if (settings.codec_type() != webrtc::kVideoCodecH264) {
        report_error();
        return false;
    }
    Release();
    av_context.reset(avcodec_alloc_context3(nullptr));
    if (!av_context) {
        report_error();
        return false;
    }
    av_context->codec_type = AVMEDIA_TYPE_VIDEO;
    av_context->codec_id = AV_CODEC_ID_H264;
    const webrtc::RenderResolution resolution = settings.max_render_resolution();
    // Only a starting value; the stream's own headers determine the real size.
    if (resolution.Valid()) {
        av_context->coded_width = resolution.Width();
        av_context->coded_height = resolution.Height();
    }
    av_context->extradata = nullptr;
    av_context->extradata_size = 0;
    // One thread and no frame threading keep decoding free of added delay, since frame threads
    // hold pictures back and Decode() expects one picture per packet.
    av_context->thread_count = 1;
    av_context->thread_type = FF_THREAD_SLICE;
    // Makes FFmpeg decode straight into pool buffers, which lets Decode() pass pictures on without
    // copying.
    av_context->get_buffer2 = av_get_buffer2;
    // Lets the static callback find this object, so the decoder must keep its address while the
    // context exists.
    av_context->opaque = this;

    const AVCodec* codec = avcodec_find_decoder(av_context->codec_id);
    if (!codec) {
        RTC_LOG(LS_ERROR) << "FFmpeg H.264 decoder not found.";
        Release();
        report_error();
        return false;
    }
    const int result = avcodec_open2(av_context.get(), codec, nullptr);
    if (result < 0) {
        RTC_LOG(LS_ERROR) << "avcodec_open2 error: " << result;
        Release();
        report_error();
        return false;
    }
    av_frame.reset(av_frame_alloc());
    if (!av_frame) {
        Release();
        report_error();
        return false;
    }
    if (settings.buffer_pool_size()) {
        // The sign is tested before the cast, which would turn -1 into a huge size. Without a
        // configured size the pool's limit is left alone.
        if (*settings.buffer_pool_size() < 0 ||
            !buffer_pool.Resize(static_cast<size_t>(*settings.buffer_pool_size()))) {
            return false;
        }
    }
    return true;
}

// Frames already delivered stay valid, because they hold their own references to the pool buffers.
int32_t H264Decoder::Release() {
    av_context.reset();
    av_frame.reset();
    return WEBRTC_VIDEO_CODEC_OK;
}

int32_t H264Decoder::RegisterDecodeCompleteCallback(webrtc::DecodedImageCallback* new_callback) {
    callback = new_callback;
    return WEBRTC_VIDEO_CODEC_OK;
}

// FFmpeg calls this when it needs memory for a picture. It must fill the plane pointers, line
// sizes and buf[0] and return 0, or return a negative value to fail the decode.
int H264Decoder::av_get_buffer2(AVCodecContext* context, AVFrame* frame, int /*flags*/) {
    H264Decoder* decoder = static_cast<H264Decoder*>(context->opaque);
    const std::optional<VideoFrameBuffer::Type> type = BufferTypeFor(context->pix_fmt);
    if (!type) {
        RTC_LOG(LS_ERROR) << "Unsupported pixel format: " << context->pix_fmt;
        decoder->report_error();
        return -1;
    }
    // Works on local copies so that frame->width and frame->height keep the picture's real size.
    // The aligned size is larger because H.264 decodes whole 16x16 macroblocks: 1080 rows, for
    // instance, are not a multiple of 16.
    int width = frame->width;
    int height = frame->height;
    avcodec_align_dimensions(context, &width, &height);
    // Rejects dimensions whose byte counts could overflow before any memory is requested.
    const int checked = av_image_check_size(static_cast<unsigned>(width),
                                            static_cast<unsigned>(height), 0, context);
    if (checked < 0) {
        RTC_LOG(LS_ERROR) << "Invalid picture size " << width << "x" << height;
        decoder->report_error();
        return checked;
    }

    webrtc::VideoFrameBufferPool& pool = decoder->buffer_pool;
    webrtc::scoped_refptr<VideoFrameBuffer> buffer;
    size_t total = 0;
    // The type chosen from the pixel format decides both the chroma size and the sample width of
    // the buffer.
    switch (*type) {
        case VideoFrameBuffer::Type::kI420:
            buffer = Attach(pool.CreateI420Buffer(width, height), frame, total);
            break;
        case VideoFrameBuffer::Type::kI422:
            buffer = Attach(pool.CreateI422Buffer(width, height), frame, total);
            break;
        case VideoFrameBuffer::Type::kI444:
            buffer = Attach(pool.CreateI444Buffer(width, height), frame, total);
            break;
        case VideoFrameBuffer::Type::kI010:
            buffer = Attach(pool.CreateI010Buffer(width, height), frame, total);
            break;
        case VideoFrameBuffer::Type::kI210:
            buffer = Attach(pool.CreateI210Buffer(width, height), frame, total);
            break;
        case VideoFrameBuffer::Type::kI410:
            buffer = Attach(pool.CreateI410Buffer(width, height), frame, total);
            break;
        case VideoFrameBuffer::Type::kNative:
            break;
    }
    if (!buffer) {
        // Every pool buffer is still held downstream, or the memory is gone.
        RTC_LOG(LS_WARNING) << "No picture buffer for " << width << "x" << height;
        return AVERROR(ENOMEM);
    }

    // The holder carries the pool buffer's reference through FFmpeg's C interface. Its rotation
    // and timestamp are placeholders, as Decode() reads only the buffer from it.
    auto holder = std::make_unique<webrtc::VideoFrame>(webrtc::VideoFrame::Builder()
                                                           .set_video_frame_buffer(buffer)
                                                           .set_rotation(webrtc::kVideoRotation_0)
                                                           .set_timestamp_us(0)
                                                           .build());
    // One reference covers all three planes, starting at the Y plane. FFmpeg calls av_free_buffer2
    // with the holder once the last reference to the picture is gone, which may be long after
    // Decode() returns if the picture serves as a reference for others.
    frame->buf[0] = av_buffer_create(frame->data[0], total, av_free_buffer2, holder.get(), 0);
    // On failure the unique_ptr still owns the holder and frees it.
    if (!frame->buf[0]) return AVERROR(ENOMEM);
    holder.release();  // owned by FFmpeg's buffer reference from now on
    return 0;
}

// Takes the holder back and destroys it. The pixels remain until wrapped pictures have also let go
// of the pool buffer.
void H264Decoder::av_free_buffer2(void* opaque, uint8_t* /*data*/) {
    std::unique_ptr<webrtc::VideoFrame> holder(static_cast<webrtc::VideoFrame*>(opaque));
}

// Decodes one encoded image into one picture and hands it to the callback before returning.
// Missing-frame information and render time are not used.
int32_t H264Decoder::Decode(const webrtc::EncodedImage& input_image, bool /*missing_frames*/,
                            int64_t /*render_time_ms*/) {
    if (!is_initialized()) {
        report_error();
        return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    }
    if (!callback) {
        RTC_LOG(LS_WARNING) << "Configure() has been called, but a callback function has not "
                               "been set with RegisterDecodeCompleteCallback()";
        report_error();
        return WEBRTC_VIDEO_CODEC_UNINITIALIZED;
    }
    if (!input_image.data() || input_image.size() == 0) {
        report_error();
        return WEBRTC_VIDEO_CODEC_ERR_PARAMETER;
    }
    struct PacketDeleter {
        void operator()(AVPacket* p) const { av_packet_free(&p); }
    };
    std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
    // The packet's size field is an int, so larger input cannot be described.
    if (!packet || input_image.size() > static_cast<size_t>(INT_MAX)) {
        report_error();
        return WEBRTC_VIDEO_CODEC_ERROR;
    }
    // FFmpeg's bitstream readers may read AV_INPUT_BUFFER_PADDING_SIZE bytes past the end; the
    // image's own buffer guarantees nothing there, so the bytes go into a padded copy.
    padded_input.resize(input_image.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    std::memcpy(padded_input.data(), input_image.data(), input_image.size());
    // The buffer is reused between calls and resize() clears only newly added bytes, so leftovers
    // of a longer earlier image could otherwise sit in the padding.
    std::memset(padded_input.data() + input_image.size(), 0, AV_INPUT_BUFFER_PADDING_SIZE);
    // The packet only borrows these bytes: it has no buffer reference, so av_packet_free leaves
    // them to padded_input.
    packet->data = padded_input.data();
    packet->size = static_cast<int>(input_image.size());

    int result = avcodec_send_packet(av_context.get(), packet.get());
    if (result < 0) {
        RTC_LOG(LS_ERROR) << "avcodec_send_packet error: " << result;
        report_error();
        return WEBRTC_VIDEO_CODEC_ERROR;
    }
    // A negative result includes AVERROR(EAGAIN), so a packet that yields no picture yet is also
    // reported as an error.
    result = avcodec_receive_frame(av_context.get(), av_frame.get());
    if (result < 0) {
        RTC_LOG(LS_ERROR) << "avcodec_receive_frame error: " << result;
        report_error();
        return WEBRTC_VIDEO_CODEC_ERROR;
    }

    // Parses the original bytes, not the padded copy, and only after decoding has succeeded.
    qp_parser.ParseBitstream(std::span<const uint8_t>(input_image.data(), input_image.size()));
    const std::optional<int> qp = qp_parser.GetLastSliceQp();

    // Drops FFmpeg's references held by the reused frame on every return below. The wrapped
    // picture survives this because it holds the pool buffer itself.
    struct Unref {
        AVFrame* frame;
        ~Unref() { av_frame_unref(frame); }
    } unref{av_frame.get()};

    // buf[0] carries the holder that av_get_buffer2 attached, which leads back to the pool buffer.
    const webrtc::VideoFrame* holder =
        av_frame->buf[0]
            ? static_cast<const webrtc::VideoFrame*>(av_buffer_get_opaque(av_frame->buf[0]))
            : nullptr;
    const webrtc::scoped_refptr<VideoFrameBuffer> pooled =
        holder ? holder->video_frame_buffer() : nullptr;
    webrtc::scoped_refptr<VideoFrameBuffer> wrapped;
    // kNative stands for having no pool buffer, so that case ends in the error below.
    const VideoFrameBuffer::Type type = pooled ? pooled->type() : VideoFrameBuffer::Type::kNative;
    switch (type) {
        // The template argument must match the buffer's sample size, as it also converts line
        // sizes back to samples: 8-bit kinds use uint8_t, 10-bit kinds uint16_t.
        case VideoFrameBuffer::Type::kI420:
            wrapped = WrapPicture<uint8_t>(*av_frame, pooled, webrtc::WrapI420Buffer);
            break;
        case VideoFrameBuffer::Type::kI422:
            wrapped = WrapPicture<uint8_t>(*av_frame, pooled, webrtc::WrapI422Buffer);
            break;
        case VideoFrameBuffer::Type::kI444:
            wrapped = WrapPicture<uint8_t>(*av_frame, pooled, webrtc::WrapI444Buffer);
            break;
        case VideoFrameBuffer::Type::kI010:
            wrapped = WrapPicture<uint16_t>(*av_frame, pooled, webrtc::WrapI010Buffer);
            break;
        case VideoFrameBuffer::Type::kI210:
            wrapped = WrapPicture<uint16_t>(*av_frame, pooled, webrtc::WrapI210Buffer);
            break;
        case VideoFrameBuffer::Type::kI410:
            wrapped = WrapPicture<uint16_t>(*av_frame, pooled, webrtc::WrapI410Buffer);
            break;
        case VideoFrameBuffer::Type::kNative:
            break;
    }
    if (!wrapped) {
        RTC_LOG(LS_ERROR) << "frame_buffer type: " << static_cast<int>(type)
                          << " is not supported!";
        report_error();
        return WEBRTC_VIDEO_CODEC_ERROR;
    }

    // A colour space sent along with the image wins over the one in the bitstream.
    const webrtc::ColorSpace color_space = input_image.ColorSpace()
                                               ? *input_image.ColorSpace()
                                               : extract_h264_color_space(av_context.get());
    webrtc::VideoFrame decoded = webrtc::VideoFrame::Builder()
                                     .set_video_frame_buffer(wrapped)
                                     .set_rtp_timestamp(input_image.RtpTimestamp())
                                     .set_color_space(color_space)
                                     .build();
    std::optional<uint8_t> reported_qp;
    // The QP is optional: without a parsed value the callback gets nullopt, and the picture is
    // still delivered.
    if (qp) reported_qp = static_cast<uint8_t>(*qp);
    // The nullopt is the decode time, which isn't measured here.
    callback->Decoded(decoded, std::nullopt, reported_qp);
    return WEBRTC_VIDEO_CODEC_OK;
}

// Translates the colour description FFmpeg read from the stream, checking each code on its own, so
// one unknown code doesn't discard the others.
webrtc::ColorSpace extract_h264_color_space(const AVCodecContext* context) {
    using webrtc::ColorSpace;
    const int primaries = context->color_primaries;
    const int transfer = context->color_trc;
    const int matrix = context->colorspace;
    // Code 2 means unspecified and falls in the gap, as does the reserved 3; 9, the BT.2020
    // primaries, passes through.
    const bool primaries_known =
        primaries == 1 || (primaries >= 4 && primaries <= 12) || primaries == 22;
    const bool transfer_known = transfer == 1 || (transfer >= 4 && transfer <= 18);
    const bool matrix_known = matrix == 0 || matrix == 1 || (matrix >= 4 && matrix <= 11);
    // Stays invalid when the stream doesn't state a range.
    ColorSpace::RangeID range = ColorSpace::RangeID::kInvalid;
    if (context->color_range == AVCOL_RANGE_MPEG) range = ColorSpace::RangeID::kLimited;
    if (context->color_range == AVCOL_RANGE_JPEG) range = ColorSpace::RangeID::kFull;
    return ColorSpace(PassThrough(primaries, primaries_known, ColorSpace::PrimaryID::kUnspecified),
                      PassThrough(transfer, transfer_known, ColorSpace::TransferID::kUnspecified),
                      PassThrough(matrix, matrix_known, ColorSpace::MatrixID::kUnspecified), range);
}

}  // namespace wrtc::video_factory::openh264
