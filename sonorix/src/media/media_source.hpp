#pragma once

#include <cstdint>

namespace sonorix::media {

// The kind of a description's input. Every value but UNKNOWN is one distinct bit; the numbers are
// shared with the script and must not change.
enum class MediaSource : int32_t {
    UNKNOWN = 0,
    FILE = 1,      // path of a raw media file
    SHELL = 2,     // command line whose stdout (capture) or stdin (playback) carries raw media
    FFMPEG = 4,    // reserved
    DEVICE = 8,    // device metadata of a microphone, speaker or camera
    DESKTOP = 16,  // device metadata of a screen
    EXTERNAL = 32, // the script pushes or receives the frames itself
};

} // namespace sonorix::media
