/*
 * Frees FFmpeg objects for the smart pointers that own them, and copies codec parameters into such
 * a pointer.
 */
#include <wrtc/interfaces/mtproto/ffmpeg_handles.hpp>

#include "ffmpeg.hpp"

namespace wrtc::interfaces::mtproto {

void FormatContextDeleter::operator()(AVFormatContext* context) const {
    // Also frees the context itself, but leaves I/O marked with AVFMT_FLAG_CUSTOM_IO to its owner.
    avformat_close_input(&context);
}

void CodecContextDeleter::operator()(AVCodecContext* context) const {
    avcodec_free_context(&context);
}

void CodecParametersDeleter::operator()(AVCodecParameters* parameters) const {
    avcodec_parameters_free(&parameters);
}

void PacketDeleter::operator()(AVPacket* packet) const {
    av_packet_free(&packet);
}

void FrameDeleter::operator()(AVFrame* frame) const {
    av_frame_free(&frame);
}

void ScalerDeleter::operator()(SwsContext* scaler) const {
    sws_freeContext(scaler);
}

void ResamplerDeleter::operator()(SwrContext* resampler) const {
    swr_free(&resampler);
}

// Returns null when allocating or copying fails; a partial copy is freed on the way out. The
// source must not be null.
CodecParametersPtr copy_codec_parameters(const AVCodecParameters* parameters) {
    CodecParametersPtr copy(avcodec_parameters_alloc());
    if (!copy || avcodec_parameters_copy(copy.get(), parameters) < 0) return nullptr;
    return copy;
}

}  // namespace wrtc::interfaces::mtproto
