#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "io/audio_mixer.hpp"
#include "io/base_io.hpp"
#include "media/base_sink.hpp"
#include "media/devices/audio_backend.hpp"
#include "media/devices/base_device_module.hpp"
#include "media/devices/device_info.hpp"
#include "media/devices/playout_queue.hpp"
#include "media/media_description.hpp"

namespace sonorix::media::devices {

// The system's audio backend (ALSA), shared by every audio device module of the process.
AudioBackend& default_audio_backend();

// Records from a microphone or plays to a speaker, one direction per object. As a microphone it
// is a reader that delivers one 10 ms frame of the sink's size per device buffer; as a speaker
// it is an audio writer that mixes the remote sources of each batch and queues the mixed frame
// for the device (see PlayoutQueue for how the queue stays short).
//
// A disabled microphone delivers nothing. A device that fails while running ends the stream
// through the end-of-stream callback; otherwise the module never ends by itself.
class AudioDeviceModule final : public BaseDeviceModule,
                                public io::BaseReader,
                                public io::AudioMixer {
public:
    // The description's input is the metadata of a listed device. Throws MediaDeviceError
    // "Invalid device metadata" (no boolean "is_microphone" or no string "uid") and "Using
    // microphone as speaker or vice versa".
    AudioDeviceModule(const AudioDescription* description, bool capture, BaseSink* sink,
                      AudioBackend& backend = default_audio_backend());
    ~AudioDeviceModule() override;

    static bool is_supported();
    // Every device with input channels as a microphone and every device with output channels
    // as a speaker, in the backend's order; a device with both is listed twice.
    static std::vector<DeviceInfo> get_devices(AudioBackend& backend = default_audio_backend());

    // Opens the device; a second call does nothing, also after a failure. Throws
    // MediaDeviceError "Invalid audio frame size", "Audio device not found" (a named device
    // that does not exist), "Failed to create input audio queue", "Failed to create output
    // audio queue", "Failed to allocate audio queue buffer" or "Failed to start audio queue".
    void open() override;

    using io::BaseReader::on_data;
    // One mixed frame for the speaker; dropped before open().
    void on_data(io::FrameBuffer frame) override;

private:
    void on_captured(const uint8_t* data, size_t size);
    void fill(uint8_t* data, size_t size);
    void on_failed(const std::string& reason);

    AudioBackend& backend;
    std::string uid;
    uint32_t frameSize = 0;
    std::mutex playoutMutex;
    PlayoutQueue playoutQueue;
    std::unique_ptr<AudioStream> stream;
};

} // namespace sonorix::media::devices
