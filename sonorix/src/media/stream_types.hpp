#pragma once

#include <cstdint>

namespace sonorix::media {

// The enumerations and the status record that name a call's streams. The stream manager derives
// from this class, so they read as StreamManager::Mode, StreamManager::Device, and so on. The
// numbers are shared with the script and must not change.
class StreamTypes {
public:
    enum class Mode : int32_t {
        CAPTURE = 0,  // local media sent into the call
        PLAYBACK = 1, // remote media received from the call
    };

    enum class Device : int32_t {
        MICROPHONE = 0,
        SPEAKER = 1,
        CAMERA = 2,
        SCREEN = 3,
    };

    enum class Type : int32_t {
        AUDIO = 0,
        VIDEO = 1,
    };

    enum class Status : int32_t {
        ACTIVE = 0,
        PAUSED = 1,
        IDLING = 2,
    };

    struct CallInfo {
        Status playback = Status::IDLING;
        Status capture = Status::IDLING;
    };

    // AUDIO for the microphone and the speaker, VIDEO for the camera and the screen; throws
    // InvalidParams "Invalid device kind" for any other value.
    static Type get_stream_type(Device device);
};

} // namespace sonorix::media
