// An audio decoder kept across broadcast parts: its context is rebuilt only when the codec, the
// sample format, the channel count or the time base change.
#pragma once

#include <memory>
#include <wrtc/interfaces/mtproto/ffmpeg_handles.hpp>

namespace wrtc::interfaces::mtproto {

// An owned copy of the codec parameters a decoder was made for.
class WrappedCodecParameters {
public:
    explicit WrappedCodecParameters(const AVCodecParameters* parameters);

    // Same codec, sample format and channel count.
    bool is_equal(const AVCodecParameters* other) const;
    const AVCodecParameters* get() const { return parameters.get(); }

private:
    CodecParametersPtr parameters;
};

class AudioStreamingPartPersistentDecoderState {
public:
    AudioStreamingPartPersistentDecoderState(const AVCodecParameters* parameters,
                                             AVRational timeBase);

    // Sends one packet and receives one frame: FFmpeg's result code; -1 without a usable
    // decoder.
    int decode(const AVPacket* packet, AVFrame* frame);
    AVRational get_time_base() const { return timeBase; }
    const WrappedCodecParameters& get_codec_parameters() const { return codecParameters; }
    // Null when the codec could not be found or opened.
    const AVCodecContext* get_context() const { return context.get(); }

private:
    AVRational timeBase;
    CodecContextPtr context;
    WrappedCodecParameters codecParameters;
};

class AudioStreamingPartPersistentDecoder {
public:
    int decode(const AVCodecParameters* parameters, AVRational timeBase, const AVPacket* packet,
               AVFrame* frame);
    // Keeps the current decoder when it fits `parameters` and `timeBase`, else replaces it.
    void maybe_reset(const AVCodecParameters* parameters, AVRational timeBase);
    // Null before the first decode.
    const AudioStreamingPartPersistentDecoderState* get_state() const { return state.get(); }

private:
    std::unique_ptr<AudioStreamingPartPersistentDecoderState> state;
};

}  // namespace wrtc::interfaces::mtproto
