#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sonorix::media::devices {

// One audio device of the system as its backend lists it.
struct AudioDeviceEntry {
    std::string uid;  // names the device when a stream is opened; never empty
    std::string name; // display name, may be empty
    uint32_t inputChannels = 0;
    uint32_t outputChannels = 0;
};

// What a stream records or plays: 16-bit signed little-endian interleaved PCM, moved one buffer
// of `bufferBytes` (one 10 ms frame) at a time, with `bufferCount` buffers in flight.
struct AudioStreamConfig {
    bool capture = true;
    std::string uid; // empty: the system's default device
    uint32_t sampleRate = 0;
    uint8_t channels = 0;
    size_t bufferBytes = 0;
    size_t bufferCount = 3;
};

// The backend's callbacks, all on the stream's own thread.
struct AudioStreamCallbacks {
    // Capture: one filled buffer.
    std::function<void(const uint8_t* data, size_t size)> captured;
    // Playout: fill one buffer of `size` bytes.
    std::function<void(uint8_t* data, size_t size)> fill;
    // The device stopped working for good; no callback follows.
    std::function<void(const std::string& reason)> failed;
};

// Why opening a stream failed, by the step that failed.
class AudioStreamError : public std::runtime_error {
public:
    enum class Step { DEVICE_NOT_FOUND, CREATE, ALLOCATE, START };
    AudioStreamError(Step step, const std::string& detail)
        : std::runtime_error(detail), step_(step) {}
    Step step() const { return step_; }

private:
    Step step_;
};

// A running stream. Destroying it stops and closes the device synchronously: no callback runs
// once the destructor has returned.
class AudioStream {
public:
    virtual ~AudioStream() = default;
};

// The system's audio devices: listing them and opening one for recording or playing.
class AudioBackend {
public:
    virtual ~AudioBackend() = default;

    // In the system's order; a failure of the whole list gives an empty list.
    virtual std::vector<AudioDeviceEntry> devices() = 0;
    // Opens and starts a stream: capture streams deliver filled buffers, playout streams start
    // with `bufferCount` silent buffers queued and then ask for each next buffer. Throws
    // AudioStreamError.
    virtual std::unique_ptr<AudioStream> open(const AudioStreamConfig& config,
                                              AudioStreamCallbacks callbacks) = 0;
};

} // namespace sonorix::media::devices
