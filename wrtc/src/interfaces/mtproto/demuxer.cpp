#include "demuxer.hpp"

#include <cmath>
#include <limits>

#include "ffmpeg.hpp"

namespace wrtc::interfaces::mtproto {

namespace {

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

}  // namespace

FormatContextPtr open_demuxer(AVIOContextImpl& io, const std::string& container) {
    const AVInputFormat* format = av_find_input_format(container.c_str());
    if (!format || !io.get_context()) return nullptr;
    AVFormatContext* context = avformat_alloc_context();
    if (!context) return nullptr;
    context->pb = io.get_context();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->io_open = refuse_nested_open;
    // On failure FFmpeg frees the context itself.
    if (avformat_open_input(&context, "", format, nullptr) < 0) return nullptr;
    FormatContextPtr opened(context);
    if (avformat_find_stream_info(context, nullptr) < 0) return nullptr;
    return opened;
}

int32_t stream_duration_ms(AVRational timeBase, int64_t duration) {
    if (duration == AV_NOPTS_VALUE || duration <= 0 || timeBase.den == 0) return 0;
    const double ms = static_cast<double>(timeBase.num) / static_cast<double>(timeBase.den) *
                      static_cast<double>(duration) * 1000.0;
    if (!std::isfinite(ms) || ms <= 0.0) return 0;
    if (ms >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    return static_cast<int32_t>(ms);
}

}  // namespace wrtc::interfaces::mtproto
