#include <cstring>
#include <wrtc/interfaces/mtproto/video_streaming_decoder_state.hpp>

#include "demuxer.hpp"
#include "ffmpeg.hpp"

namespace wrtc::interfaces::mtproto {

namespace {
// What the shared state answers without a decoder: FFmpeg's I/O error.
constexpr int kNoDecoder = AVERROR(EIO);

using PictureSize = VideoStreamingDecoderState::PictureSize;

// A decoder asks for a buffer once it knows a picture's size, before decoding into it: a
// picture larger than a broadcast shows gets none, and the first such size is noted for the
// part to report.
int buffer_for_broadcast_picture(AVCodecContext* context, AVFrame* frame, int flags) {
    // The picture's size, and the buffer's, which may be rounded up to whole blocks.
    std::optional<PictureSize> refused;
    if (!fits_broadcast_picture(context->width, context->height)) {
        refused = PictureSize{context->width, context->height};
    } else if (!fits_picture_buffer(frame->width, frame->height)) {
        refused = PictureSize{frame->width, frame->height};
    }
    if (!refused) return avcodec_default_get_buffer2(context, frame, flags);
    auto& noted = *static_cast<std::optional<PictureSize>*>(context->opaque);
    if (!noted) noted = refused;
    return AVERROR(EINVAL);
}

}  // namespace

VideoStreamingDecoderState::VideoStreamingDecoderState(
    CodecContextPtr context, CodecParametersPtr parameters, AVRational timeBase,
    std::unique_ptr<std::optional<PictureSize>> refused)
    : refused(std::move(refused)),
      context(std::move(context)),
      codecParameters(std::move(parameters)),
      timeBase(timeBase) {}

std::unique_ptr<VideoStreamingDecoderState> VideoStreamingDecoderState::create(
    const AVCodecParameters* parameters, AVRational timeBase) {
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec) return nullptr;
    CodecContextPtr context(avcodec_alloc_context3(codec));
    if (!context || avcodec_parameters_to_context(context.get(), parameters) < 0) return nullptr;
    context->pkt_timebase = timeBase;
    // A slice whose container hid its size still makes no larger picture than a broadcast shows.
    context->max_pixels = kMaxDecodedPixels;
    // Nor one of a size it changes to within the slice, past what its headers said.
    auto refused = std::make_unique<std::optional<PictureSize>>();
    context->opaque = refused.get();
    context->get_buffer2 = buffer_for_broadcast_picture;
    // Decoding stays on the caller's thread (as FFmpeg's default of one thread has it): frame
    // threads would ask for buffers from threads of their own.
    context->thread_count = 1;
    context->thread_type = FF_THREAD_SLICE;
    if (avcodec_open2(context.get(), codec, nullptr) < 0) return nullptr;
    CodecParametersPtr copy = copy_codec_parameters(parameters);
    if (!copy) return nullptr;
    return std::make_unique<VideoStreamingDecoderState>(std::move(context), std::move(copy),
                                                        timeBase, std::move(refused));
}

std::optional<PictureSize> VideoStreamingDecoderState::get_refused_picture() const {
    if (*refused) return *refused;
    // A size of more pixels than a decoder may allocate is refused by FFmpeg itself before any
    // buffer is asked for; the decoder has taken it as the stream's size all the same.
    if (!fits_broadcast_picture(context->width, context->height)) {
        return PictureSize{context->width, context->height};
    }
    return std::nullopt;
}

bool VideoStreamingDecoderState::supports_decoding(const AVCodecParameters* parameters,
                                                   AVRational timeBase) const {
    return are_codec_parameters_equal(*codecParameters, *parameters) &&
           this->timeBase.num == timeBase.num && this->timeBase.den == timeBase.den;
}

int VideoStreamingDecoderState::send_frame(const media::DecodableFrame* frame) {
    return avcodec_send_packet(context.get(), frame ? frame->packet.get() : nullptr);
}

int VideoStreamingDecoderState::receive_frame(media::VideoStreamingAVFrame& frame) {
    return avcodec_receive_frame(context.get(), frame.get());
}

void VideoStreamingDecoderState::reset() {
    avcodec_flush_buffers(context.get());
}

bool VideoStreamingDecoderState::are_codec_parameters_equal(const AVCodecParameters& a,
                                                            const AVCodecParameters& b) {
    if (a.codec_id != b.codec_id || a.extradata_size != b.extradata_size) return false;
    if (a.extradata_size > 0 &&
        (!a.extradata || !b.extradata ||
         std::memcmp(a.extradata, b.extradata, static_cast<size_t>(a.extradata_size)) != 0)) {
        return false;
    }
    return a.format == b.format && a.profile == b.profile && a.level == b.level &&
           a.width == b.width && a.height == b.height &&
           a.sample_aspect_ratio.num == b.sample_aspect_ratio.num &&
           a.sample_aspect_ratio.den == b.sample_aspect_ratio.den &&
           a.field_order == b.field_order && a.color_range == b.color_range &&
           a.color_primaries == b.color_primaries && a.color_trc == b.color_trc &&
           a.color_space == b.color_space && a.chroma_location == b.chroma_location;
}

void VideoStreamingSharedState::update_decoder_state(const AVCodecParameters* parameters,
                                                     AVRational timeBase) {
    if (decoder && decoder->supports_decoding(parameters, timeBase)) return;
    decoder = VideoStreamingDecoderState::create(parameters, timeBase);
}

int VideoStreamingSharedState::send_frame(const media::DecodableFrame* frame) {
    return decoder ? decoder->send_frame(frame) : kNoDecoder;
}

int VideoStreamingSharedState::receive_frame(media::VideoStreamingAVFrame& frame) {
    return decoder ? decoder->receive_frame(frame) : kNoDecoder;
}

void VideoStreamingSharedState::reset() {
    if (decoder) decoder->reset();
}

std::optional<PictureSize> VideoStreamingSharedState::take_refused_picture() {
    if (!decoder) return std::nullopt;
    const auto refused = decoder->get_refused_picture();
    if (refused) decoder.reset();
    return refused;
}

}  // namespace wrtc::interfaces::mtproto
