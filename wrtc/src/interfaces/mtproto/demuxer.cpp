#include "demuxer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>
#include <vector>

#include "ffmpeg.hpp"
#include "kit/base/logging.h"

namespace wrtc::interfaces::mtproto {

namespace {

constexpr std::array<std::string_view, 3> kPartContainers = {"mp4", "matroska", "ogg"};
// No protocol has this name: a whitelist of it lets no URL be opened at all. FFmpeg copies the
// whitelist into every input a demuxer opens by itself, which the io_open refusal cannot reach.
constexpr char kNoProtocol[] = "none";
constexpr size_t kLoggedContainerLength = 32;

int refuse_nested_open(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) {
    return AVERROR(EPERM);
}

// Whether every video stream's pictures, as far as the container and codec headers read so far
// tell their size, fit a broadcast; logs the first that does not.
bool pictures_fit(const AVFormatContext* context) {
    for (unsigned i = 0; i < context->nb_streams; ++i) {
        const AVCodecParameters* parameters = context->streams[i]->codecpar;
        if (parameters->codec_type != AVMEDIA_TYPE_VIDEO) continue;
        if (fits_broadcast_picture(parameters->width, parameters->height)) continue;
        warn_refused_pictures(parameters->width, parameters->height);
        return false;
    }
    return true;
}

// Probes the streams; no decoder it opens makes a picture larger than a broadcast shows.
bool probe_streams(AVFormatContext* context) {
    std::vector<AVDictionary*> options(context->nb_streams, nullptr);
    for (AVDictionary*& streamOptions : options) {
        av_dict_set_int(&streamOptions, "max_pixels", kMaxDecodedPixels, 0);
    }
    const int probed =
        avformat_find_stream_info(context, options.empty() ? nullptr : options.data());
    for (AVDictionary*& streamOptions : options) av_dict_free(&streamOptions);
    return probed >= 0;
}

}  // namespace

bool is_part_container(const std::string& container) {
    for (const std::string_view name : kPartContainers) {
        if (container == name) return true;
    }
    return false;
}

bool accept_part_container(const std::string& container) {
    if (is_part_container(container)) return true;
    // The name comes from the part: short and printable in the log.
    std::string shown;
    for (const char c : container.substr(0, kLoggedContainerLength)) {
        shown += c >= 0x20 && c < 0x7f ? c : '?';
    }
    if (container.size() > kLoggedContainerLength) shown += "...";
    RTC_LOG(LS_WARNING) << "Refused a broadcast part in the container \"" << shown
                        << "\": parts come in mp4, matroska or ogg";
    return false;
}

bool fits_broadcast_picture(int width, int height) {
    return std::max(width, height) <= kMaxPictureLongSide &&
           std::min(width, height) <= kMaxPictureShortSide;
}

bool fits_picture_buffer(int width, int height) {
    return std::max(width, height) <= kMaxPictureLongSide + kPictureAlignmentRoom &&
           std::min(width, height) <= kMaxPictureShortSide + kPictureAlignmentRoom;
}

void warn_refused_pictures(int width, int height) {
    RTC_LOG(LS_WARNING) << "Refused a broadcast video part of " << width << "x" << height
                        << " pictures: a broadcast shows at most " << kMaxPictureLongSide << "x"
                        << kMaxPictureShortSide;
}

FormatContextPtr open_demuxer(AVIOContextImpl& io, const std::string& container,
                              LargePictures large) {
    if (!accept_part_container(container)) return nullptr;
    return open_confined(io, av_find_input_format(container.c_str()), large);
}

FormatContextPtr open_confined(AVIOContextImpl& io, const AVInputFormat* format,
                               LargePictures large) {
    if (!format || !io.get_context()) return nullptr;
    AVFormatContext* context = avformat_alloc_context();
    if (!context) return nullptr;
    context->pb = io.get_context();
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->io_open = refuse_nested_open;
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", kNoProtocol, 0);
    // A nested input could only be of the part's own format, never a list naming others.
    av_dict_set(&options, "format_whitelist", format->name, 0);
    // On failure FFmpeg frees the context itself.
    const int opened = avformat_open_input(&context, "", format, &options);
    av_dict_free(&options);
    if (opened < 0) return nullptr;
    FormatContextPtr input(context);
    // The container's track headers tell the size before anything is decoded; probing may learn
    // it from the codec's own headers when they do not.
    const bool refuse = large == LargePictures::Refuse;
    if (refuse && !pictures_fit(context)) return nullptr;
    if (!probe_streams(context)) return nullptr;
    if (refuse && !pictures_fit(context)) return nullptr;
    return input;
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
