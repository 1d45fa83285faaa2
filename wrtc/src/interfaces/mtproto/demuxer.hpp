// Opening a part's bytes with a named FFmpeg demuxer.
#pragma once

#include <cstdint>
#include <string>
#include <wrtc/interfaces/mtproto/avio_context_impl.hpp>
#include <wrtc/interfaces/mtproto/ffmpeg_handles.hpp>

namespace wrtc::interfaces::mtproto {

// The input opened with the demuxer named `container` over `io`, its streams probed; null on any
// failure. The part's bytes are the whole input: a demuxer that would open further files or URLs
// (playlists, concatenation lists, image sequences) is refused them.
FormatContextPtr open_demuxer(AVIOContextImpl& io, const std::string& container);

// A stream's duration in whole milliseconds. A crafted part can claim any duration: unknown,
// negative or non-finite ones count as 0, and longer ones than the result holds are clamped.
int32_t stream_duration_ms(AVRational timeBase, int64_t duration);

}  // namespace wrtc::interfaces::mtproto
