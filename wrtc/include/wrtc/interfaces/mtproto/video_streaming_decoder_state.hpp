// Per-endpoint video decoding kept across slices and segments: the decoder is reused while the
// stream's codec parameters and time base stay the same.
#pragma once

#include <memory>
#include <wrtc/interfaces/mtproto/ffmpeg_handles.hpp>
#include <wrtc/interfaces/mtproto/video_streaming_media.hpp>

namespace wrtc::interfaces::mtproto {

class VideoStreamingDecoderState {
public:
    // None when the decoder cannot be found or opened.
    static std::unique_ptr<VideoStreamingDecoderState> create(const AVCodecParameters* parameters,
                                                              AVRational timeBase);

    bool supports_decoding(const AVCodecParameters* parameters, AVRational timeBase) const;
    // Null drains the decoder.
    int send_frame(const media::DecodableFrame* frame);
    int receive_frame(media::VideoStreamingAVFrame& frame);
    void reset();
    const AVCodecContext* get_context() const { return context.get(); }

    static bool are_codec_parameters_equal(const AVCodecParameters& a, const AVCodecParameters& b);

    // An opened decoder and the parameters it was opened with.
    VideoStreamingDecoderState(CodecContextPtr context, CodecParametersPtr parameters,
                               AVRational timeBase);

private:
    CodecContextPtr context;
    CodecParametersPtr codecParameters;
    AVRational timeBase;
};

class VideoStreamingSharedState {
public:
    void update_decoder_state(const AVCodecParameters* parameters, AVRational timeBase);
    // FFmpeg's result; -5 (an I/O error) without a decoder.
    int send_frame(const media::DecodableFrame* frame);
    int receive_frame(media::VideoStreamingAVFrame& frame);
    // Flushes the decoder so the next slice starts clean.
    void reset();
    // Null when no decoder could be made.
    const VideoStreamingDecoderState* get_decoder_state() const { return decoder.get(); }

private:
    std::unique_ptr<VideoStreamingDecoderState> decoder;
};

}  // namespace wrtc::interfaces::mtproto
