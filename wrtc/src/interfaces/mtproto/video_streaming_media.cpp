/*
 * Allocates the FFmpeg packet and frame behind the media wrappers and turns a decoded frame's
 * timestamp into seconds counted from the first one measured.
 */
#include <wrtc/interfaces/mtproto/video_streaming_media.hpp>

#include "ffmpeg.hpp"

namespace wrtc::interfaces::media {

MediaDataPacket::MediaDataPacket() : packet(av_packet_alloc()) {}

VideoStreamingAVFrame::VideoStreamingAVFrame() : frame(av_frame_alloc()) {}

// The caller keeps firstPts and must pass the same one for a whole stream. With a time base of
// 1/90000, ticks 180000 and then 183000 give 0.0 and about 0.033.
double VideoStreamingAVFrame::pts(const AVStream* stream, std::optional<double>& firstPts) const {
    // Containers without presentation times still give FFmpeg's best guess.
    int64_t ticks = frame->pts;
    if (ticks == AV_NOPTS_VALUE) ticks = frame->best_effort_timestamp;
    if (ticks == AV_NOPTS_VALUE) ticks = 0;
    const double seconds = stream->time_base.den == 0
                               ? 0.0
                               : static_cast<double>(stream->time_base.num) /
                                     static_cast<double>(stream->time_base.den) *
                                     static_cast<double>(ticks);
    if (!firstPts) firstPts = seconds;
    return seconds - *firstPts;
}

}  // namespace wrtc::interfaces::media
