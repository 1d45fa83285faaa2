// Opening a part's bytes with a named FFmpeg demuxer.
#pragma once

#include <cstdint>
#include <string>
#include <wrtc/interfaces/mtproto/avio_context_impl.hpp>
#include <wrtc/interfaces/mtproto/ffmpeg_handles.hpp>

struct AVInputFormat;

namespace wrtc::interfaces::mtproto {

// Whether `container` is one the service cuts its parts in (MP4 and Matroska for video and
// single-stream parts, Ogg for audio). Every other demuxer is refused: playlists, concatenation
// lists, image sequences and their like name further inputs instead of holding the media.
bool is_part_container(const std::string& container);

// is_part_container, with a log line naming what was refused.
bool accept_part_container(const std::string& container);

// The input opened with the demuxer named `container` over `io`, its streams probed; null on any
// failure, and (logged) for a container the service does not use.
FormatContextPtr open_demuxer(AVIOContextImpl& io, const std::string& container);

// The input opened with `format` over `io` alone, whatever the demuxer: it is refused every
// protocol and every nested open, so it reads the part's bytes and nothing else.
FormatContextPtr open_confined(AVIOContextImpl& io, const AVInputFormat* format);

// A stream's duration in whole milliseconds. A crafted part can claim any duration: unknown,
// negative or non-finite ones count as 0, and longer ones than the result holds are clamped.
int32_t stream_duration_ms(AVRational timeBase, int64_t duration);

}  // namespace wrtc::interfaces::mtproto
