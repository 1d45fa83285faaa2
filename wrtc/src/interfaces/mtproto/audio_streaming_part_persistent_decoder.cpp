/*
 * Keeps one audio decoder open across successive decode calls, so codec state carries over from
 * packet to packet. Each call first compares the stream's parameters and time base with those of
 * the current state and builds a new state only when they differ. A state whose codec could not be
 * opened stays in place without a context, and its decode returns -1.
 */
#include <wrtc/interfaces/mtproto/audio_streaming_part_persistent_decoder.hpp>

#include "ffmpeg.hpp"
#include "kit/base/logging.h"

namespace wrtc::interfaces::mtproto {

WrappedCodecParameters::WrappedCodecParameters(const AVCodecParameters* parameters)
    : parameters(copy_codec_parameters(parameters)) {}

// A copy that failed is held as null and equals nothing, so the state is then rebuilt on every
// call.
bool WrappedCodecParameters::is_equal(const AVCodecParameters* other) const {
    return parameters && other && parameters->codec_id == other->codec_id &&
           parameters->format == other->format &&
           parameters->ch_layout.nb_channels == other->ch_layout.nb_channels;
}

AudioStreamingPartPersistentDecoderState::AudioStreamingPartPersistentDecoderState(
    const AVCodecParameters* parameters, AVRational timeBase)
    : timeBase(timeBase), codecParameters(parameters) {
    const AVCodec* codec = avcodec_find_decoder(parameters->codec_id);
    if (!codec) {
        RTC_LOG(LS_ERROR) << "Failed to find audio codec: " << parameters->codec_id;
        return;
    }
    CodecContextPtr opened(avcodec_alloc_context3(codec));
    if (!opened || avcodec_parameters_to_context(opened.get(), parameters) < 0) return;
    opened->pkt_timebase = timeBase;
    if (avcodec_open2(opened.get(), codec, nullptr) < 0) return;
    // Set only once the codec is open: each earlier return frees the half-made context and leaves
    // this one null.
    context = std::move(opened);
}

int AudioStreamingPartPersistentDecoderState::decode(const AVPacket* packet, AVFrame* frame) {
    if (!context) return -1;
    const int sent = avcodec_send_packet(context.get(), packet);
    if (sent < 0) return sent;
    const int bytesPerSample = av_get_bytes_per_sample(context->sample_fmt);
    // Accepts 16-bit and 32-bit samples, integer or float; an unknown format has size 0 and is
    // refused too.
    if (bytesPerSample != 2 && bytesPerSample != 4) return -1;
    // Takes at most one frame per packet; a decoder that needs more input first answers with a
    // negative code, which the caller gets as it is.
    return avcodec_receive_frame(context.get(), frame);
}

int AudioStreamingPartPersistentDecoder::decode(const AVCodecParameters* parameters,
                                                AVRational timeBase, const AVPacket* packet,
                                                AVFrame* frame) {
    maybe_reset(parameters, timeBase);
    return state->decode(packet, frame);
}

void AudioStreamingPartPersistentDecoder::maybe_reset(const AVCodecParameters* parameters,
                                                      AVRational timeBase) {
    if (state && state->get_codec_parameters().is_equal(parameters) &&
        state->get_time_base().num == timeBase.num && state->get_time_base().den == timeBase.den) {
        return;
    }
    state = std::make_unique<AudioStreamingPartPersistentDecoderState>(parameters, timeBase);
}

}  // namespace wrtc::interfaces::mtproto
