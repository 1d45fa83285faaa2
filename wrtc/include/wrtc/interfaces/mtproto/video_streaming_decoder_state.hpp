// Per-endpoint video decoding kept across slices and segments: the decoder is reused while the
// stream's codec parameters and time base stay the same.
#pragma once

#include <memory>
#include <optional>
#include <wrtc/interfaces/mtproto/ffmpeg_handles.hpp>
#include <wrtc/interfaces/mtproto/video_streaming_media.hpp>

namespace wrtc::interfaces::mtproto {

class VideoStreamingDecoderState {
public:
    struct PictureSize {
        int width = 0;
        int height = 0;
        bool operator==(const PictureSize&) const = default;
    };

    // None when the decoder cannot be found or opened. The decoder gets no buffer for a picture
    // larger than a broadcast shows, so it never decodes one, whatever the stream changes to.
    static std::unique_ptr<VideoStreamingDecoderState> create(const AVCodecParameters* parameters,
                                                              AVRational timeBase);

    bool supports_decoding(const AVCodecParameters* parameters, AVRational timeBase) const;
    // Null drains the decoder.
    int send_frame(const media::DecodableFrame* frame);
    int receive_frame(media::VideoStreamingAVFrame& frame);
    void reset();
    const AVCodecContext* get_context() const { return context.get(); }
    // The first picture larger than a broadcast shows that the decoder came to; none while every
    // picture fits.
    std::optional<PictureSize> get_refused_picture() const;

    static bool are_codec_parameters_equal(const AVCodecParameters& a, const AVCodecParameters& b);

    // An opened decoder, the parameters it was opened with, and where its buffer requests note
    // the picture they refused.
    VideoStreamingDecoderState(CodecContextPtr context, CodecParametersPtr parameters,
                               AVRational timeBase,
                               std::unique_ptr<std::optional<PictureSize>> refused);

private:
    // Outlives the context, which points to it.
    std::unique_ptr<std::optional<PictureSize>> refused;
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
    // The picture larger than a broadcast shows that the decoder came to, if it did. The decoder
    // is then given up, having taken that picture's sequence header for its own: the next slice
    // opens a new one.
    std::optional<VideoStreamingDecoderState::PictureSize> take_refused_picture();
    // Null when no decoder could be made.
    const VideoStreamingDecoderState* get_decoder_state() const { return decoder.get(); }

private:
    std::unique_ptr<VideoStreamingDecoderState> decoder;
};

}  // namespace wrtc::interfaces::mtproto
