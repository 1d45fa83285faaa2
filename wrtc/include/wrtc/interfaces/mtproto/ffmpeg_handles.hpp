// Owning handles for the FFmpeg objects the broadcast part parsers keep. The FFmpeg types stay
// opaque here; only the sources include FFmpeg's headers.
#pragma once

#include <memory>

extern "C" {
#include <libavutil/rational.h>
}

struct AVCodecContext;
struct AVCodecParameters;
struct AVFormatContext;
struct AVFrame;
struct AVPacket;
struct AVStream;
struct SwrContext;
struct SwsContext;

namespace wrtc::interfaces::mtproto {

struct FormatContextDeleter {
    void operator()(AVFormatContext* context) const;
};
struct CodecContextDeleter {
    void operator()(AVCodecContext* context) const;
};
struct CodecParametersDeleter {
    void operator()(AVCodecParameters* parameters) const;
};
struct PacketDeleter {
    void operator()(AVPacket* packet) const;
};
struct FrameDeleter {
    void operator()(AVFrame* frame) const;
};
struct ScalerDeleter {
    void operator()(SwsContext* scaler) const;
};
struct ResamplerDeleter {
    void operator()(SwrContext* resampler) const;
};

using FormatContextPtr = std::unique_ptr<AVFormatContext, FormatContextDeleter>;
using CodecContextPtr = std::unique_ptr<AVCodecContext, CodecContextDeleter>;
using CodecParametersPtr = std::unique_ptr<AVCodecParameters, CodecParametersDeleter>;
using PacketPtr = std::unique_ptr<AVPacket, PacketDeleter>;
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;
using ScalerPtr = std::unique_ptr<SwsContext, ScalerDeleter>;
using ResamplerPtr = std::unique_ptr<SwrContext, ResamplerDeleter>;

// A copy of `parameters`; null when it cannot be made.
CodecParametersPtr copy_codec_parameters(const AVCodecParameters* parameters);

}  // namespace wrtc::interfaces::mtproto
