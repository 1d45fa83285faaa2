/*
 * Chooses the reader or writer for a description by its media source and returns it to the caller,
 * who owns it. Both entry points reduce the source to a single bit through single_source and then
 * switch on it; a source that the direction does not support ends in an exception, never in a null
 * result from the switch itself. Nothing is opened through open() here: StreamManager does that
 * later, once its callbacks are installed.
 */
#include "media/media_source_factory.hpp"

#include <bit>
#include <cstdint>

#include "exceptions/exceptions.hpp"
#include "io/audio_file_writer.hpp"
#include "io/audio_shell_writer.hpp"
#include "io/file_reader.hpp"
#include "io/shell_reader.hpp"
#include "kit/base/logging.h"
#include "media/devices/media_device.hpp"

namespace sonorix::media {

namespace {

constexpr const char* kInvalidResolution = "Invalid video resolution or fps";
constexpr const char* kInvalidInputMode = "Invalid input mode";
constexpr const char* kFFmpegUnsupported = "FFmpeg encoder is not yet supported";

// Being noreturn lets a switch case end in this call without a break or return, with no
// fall-through into the next case.
[[noreturn]] void throw_invalid_input_mode() {
    RTC_LOG(LS_ERROR) << kInvalidInputMode;
    throw InvalidParams(kInvalidInputMode);
}

// The description's one media source bit; throws "Invalid input mode" for 0 or several bits.
MediaSource single_source(const BaseMediaDescription& description) {
    // FILE | SHELL is 3, two bits, and is refused. A lone bit that the enum does not name, such as
    // 64, passes here and is caught by the default case of the switch. The cast is needed because
    // has_single_bit takes only unsigned types.
    if (!std::has_single_bit(static_cast<uint32_t>(description.mediaSource))) {
        throw_invalid_input_mode();
    }
    return description.mediaSource;
}

[[noreturn]] void throw_ffmpeg_unsupported() {
    RTC_LOG(LS_ERROR) << kFFmpegUnsupported;
    throw FFmpegError(kFFmpegUnsupported);
}

} // namespace

std::unique_ptr<io::BaseReader> MediaSourceFactory::from_input(
    const BaseMediaDescription& description, BaseSink* sink,
    const wrtc::utils::PacingClock& clock) {
    const auto* video = dynamic_cast<const VideoDescription*>(&description);
    // Runs before the source is looked at, so a description wrong in both ways reports its
    // resolution. The tests for 1 and 0 are needed beside within_limits, which accepts such values
    // for playback.
    if (video != nullptr &&
        (video->width < 1 || video->height < 1 || video->fps == 0 || !within_limits(*video))) {
        RTC_LOG(LS_ERROR) << kInvalidResolution;
        throw InvalidParams(kInvalidResolution);
    }
    switch (single_source(description)) {
        case MediaSource::FILE:
            RTC_LOG(LS_INFO) << "Using file reader for " << description.input;
            return std::make_unique<io::FileReader>(description.input, sink, clock);
        case MediaSource::SHELL:
            RTC_LOG(LS_INFO) << "Using shell reader for " << description.input;
            return std::make_unique<io::ShellReader>(description.input, sink, clock);
        case MediaSource::FFMPEG:
            throw_ffmpeg_unsupported();
        case MediaSource::DEVICE:
            if (video != nullptr) {
                return devices::MediaDevice::create_camera_capture(*video, sink, clock);
            }
            return devices::MediaDevice::create_device<io::BaseReader>(description, sink, true);
        case MediaSource::DESKTOP:
            if (video == nullptr) {
                throw InvalidParams("Invalid media type");
            }
            return devices::MediaDevice::create_desktop_capture(*video, sink, clock);
        // EXTERNAL ends here as well, which is why StreamManager handles it before asking for a
        // reader.
        default:
            throw_invalid_input_mode();
    }
}

std::unique_ptr<io::AudioWriter> MediaSourceFactory::from_audio_output(
    const BaseMediaDescription& description, BaseSink* sink) {
    switch (single_source(description)) {
        case MediaSource::FILE:
            RTC_LOG(LS_INFO) << "Using file writer for " << description.input;
            return std::make_unique<io::AudioFileWriter>(description.input, sink);
        case MediaSource::SHELL:
            RTC_LOG(LS_INFO) << "Using shell writer for " << description.input;
            return std::make_unique<io::AudioShellWriter>(description.input, sink);
        case MediaSource::FFMPEG:
            throw_ffmpeg_unsupported();
        case MediaSource::DEVICE:
            return devices::MediaDevice::create_device<io::AudioWriter>(description, sink, false);
        default:
            throw_invalid_input_mode();
    }
}

} // namespace sonorix::media
