#pragma once

#include <memory>

#include <wrtc/utils/sync_helper.hpp>

#include "io/base_io.hpp"
#include "media/base_sink.hpp"
#include "media/media_description.hpp"

namespace sonorix::media {

// Turns a description into the reader of a capture device or the writer of a playback audio
// device, by the one bit of its media source. Failures are thrown with the messages below, and
// nothing is left behind.
class MediaSourceFactory {
public:
    // FILE and SHELL give a file or command reader paced by `clock`; DEVICE a camera for a video
    // description and a microphone otherwise; DESKTOP a screen capture (paced by `clock`, as is
    // the synthetic camera). Throws InvalidParams
    // "Invalid video resolution or fps" (a video size or fps below 1, or beyond what a call can
    // carry: within_limits), "Invalid input mode" (no
    // single bit, or EXTERNAL) or "Invalid media type" (DESKTOP for audio), FFmpegError for
    // FFMPEG, and what the reader or device throws.
    static std::unique_ptr<io::BaseReader> from_input(
        const BaseMediaDescription& description, BaseSink* sink,
        const wrtc::utils::PacingClock& clock = wrtc::utils::PacingClock::steady());

    // FILE and SHELL give a file or command writer, DEVICE a speaker. Throws InvalidParams
    // "Invalid input mode" (no single bit, DESKTOP or EXTERNAL), FFmpegError for FFMPEG, and what
    // the writer or device throws.
    static std::unique_ptr<io::AudioWriter> from_audio_output(
        const BaseMediaDescription& description, BaseSink* sink);
};

} // namespace sonorix::media
