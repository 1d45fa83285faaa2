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

// The largest pictures a broadcast shows: 3840x2160, upright or turned. A part of a few kilobytes
// can describe pictures of gigabytes; larger ones are refused before anything is decoded.
inline constexpr int kMaxPictureLongSide = 3840;
inline constexpr int kMaxPictureShortSide = 2160;
// Rows and columns decoders may add to a picture when they round its size up to whole blocks.
inline constexpr int kPictureAlignmentRoom = 64;
// What a decoder may allocate for one picture: the largest one, with room for the rows and
// columns decoders round sizes up to.
inline constexpr int64_t kMaxDecodedPixels = int64_t{kMaxPictureLongSide + kPictureAlignmentRoom} *
                                             (kMaxPictureShortSide + kPictureAlignmentRoom);

bool fits_broadcast_picture(int width, int height);
// Whether a decoder's buffer for a picture that fits is of this size, rounding included.
bool fits_picture_buffer(int width, int height);
// The warning for video refused for pictures of `width` x `height`.
void warn_refused_pictures(int width, int height);

// What opening a part does with a video stream of pictures larger than a broadcast shows.
enum class LargePictures {
    Refuse,  // a video part: nothing of it is shown, and a warning says why
    Ignore,  // the audio of a single-stream part: the video is not looked at
};

// The input opened with the demuxer named `container` over `io`, its streams probed; null on any
// failure, and (logged) for a container the service does not use. Probing decodes no picture
// larger than a broadcast shows.
FormatContextPtr open_demuxer(AVIOContextImpl& io, const std::string& container,
                              LargePictures large = LargePictures::Refuse);

// The input opened with `format` over `io` alone, whatever the demuxer: it is refused every
// protocol and every nested open, so it reads the part's bytes and nothing else.
FormatContextPtr open_confined(AVIOContextImpl& io, const AVInputFormat* format,
                               LargePictures large = LargePictures::Refuse);

// A stream's duration in whole milliseconds. A crafted part can claim any duration: unknown,
// negative or non-finite ones count as 0, and longer ones than the result holds are clamped.
int32_t stream_duration_ms(AVRational timeBase, int64_t duration);

}  // namespace wrtc::interfaces::mtproto
