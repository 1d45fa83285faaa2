/*
 * Connects one backend stream to the reader and writer interfaces. Captured buffers arrive on the
 * device's thread, are copied into frames and go straight to the data callback. Mixed frames for
 * playout are queued by on_data() and pulled by the device's thread, with playoutMutex guarding
 * the queue between them. The constructor only reads the metadata; the device is opened in open().
 * Destruction ends the stream before it empties the queue.
 */
#include "media/devices/audio_device_module.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include "exceptions/exceptions.hpp"
#include "kit/base/logging.h"
#include "media/devices/alsa_audio_backend.hpp"
#include "media/devices/device_metadata.hpp"

namespace sonorix::media::devices {

namespace {

// One 10 ms frame per buffer, three buffers in flight: one frame of capture latency, and
// playout starts with 30 ms of silence queued.
constexpr size_t kBufferCount = 3;

std::string read_uid(wrtc::utils::json& metadata) {
    std::string uid;
    try {
        uid = metadata["uid"].get<std::string>();
    } catch (const std::exception&) {
        throw MediaDeviceError("Invalid device metadata");
    }
    // The device is opened by the uid as a C string: one cut short at a NUL names another device.
    if (uid.find('\0') != std::string::npos) throw MediaDeviceError("Invalid device metadata");
    return uid;
}

// Gives the fixed text of the exception; the backend's own detail goes only to the log.
const char* open_failure(AudioStreamError::Step step, bool capture) {
    switch (step) {
        case AudioStreamError::Step::DEVICE_NOT_FOUND:
            return "Audio device not found";
        case AudioStreamError::Step::CREATE:
            return capture ? "Failed to create input audio queue"
                           : "Failed to create output audio queue";
        case AudioStreamError::Step::ALLOCATE:
            return "Failed to allocate audio queue buffer";
        case AudioStreamError::Step::START:
            break;
    }
    return "Failed to start audio queue";
}

} // namespace

AudioBackend& default_audio_backend() {
    // Never destroyed: device threads may use it while the process exits.
    static auto* const backend = new AlsaAudioBackend();
    return *backend;
}

// The order matters: BaseDeviceModule parses the description into metadata, from which the member
// uid is read afterwards. BaseIO is a virtual base, so this most derived class constructs it. The
// description must not be null.
AudioDeviceModule::AudioDeviceModule(const AudioDescription* description, bool capture,
                                     BaseSink* sink, AudioBackend& backend)
    : io::BaseIO(sink),
      BaseDeviceModule(*description, capture),
      io::BaseReader(sink),
      io::AudioMixer(sink),
      backend(backend),
      uid(read_uid(metadata)) {}

AudioDeviceModule::~AudioDeviceModule() {
    // From here on, on_data() and on_captured() drop what still arrives.
    running = false;
    // Stops the device synchronously: no callback runs after this.
    stream.reset();
    std::lock_guard lock(playoutMutex);
    playoutQueue.clear();
}

bool AudioDeviceModule::is_supported() {
    return true;
}

std::vector<DeviceInfo> AudioDeviceModule::get_devices(AudioBackend& backend) {
    std::vector<DeviceInfo> devices;
    for (const AudioDeviceEntry& entry : backend.devices()) {
        // An empty uid would later open the default device instead of this one.
        if (entry.uid.empty()) {
            continue;
        }
        if (entry.inputChannels > 0) {
            devices.push_back({entry.name, audio_device_metadata(true, entry.uid)});
        }
        if (entry.outputChannels > 0) {
            devices.push_back({entry.name, audio_device_metadata(false, entry.uid)});
        }
    }
    return devices;
}

void AudioDeviceModule::open() {
    if (running) {
        return;
    }
    frameSize = sink != nullptr ? static_cast<uint32_t>(sink->frame_size()) : 0;
    if (frameSize == 0) {
        throw MediaDeviceError("Invalid audio frame size");
    }
    // Set before the backend opens the stream, because its thread may call back before open()
    // returns and on_captured() drops buffers while this is false.
    running = true;

    AudioStreamConfig config;
    config.capture = capture;
    config.uid = uid;
    config.sampleRate = sampleRate;
    config.channels = channelCount;
    config.bufferBytes = frameSize;
    config.bufferCount = kBufferCount;
    AudioStreamCallbacks callbacks;
    // Only the callback of the module's own direction is set; config.capture tells the stream
    // which one to call.
    if (capture) {
        callbacks.captured = [this](const uint8_t* data, size_t size) { on_captured(data, size); };
    } else {
        callbacks.fill = [this](uint8_t* data, size_t size) { fill(data, size); };
    }
    callbacks.failed = [this](const std::string& reason) { on_failed(reason); };
    try {
        stream = backend.open(config, std::move(callbacks));
    } catch (const AudioStreamError& e) {
        const char* message = open_failure(e.step(), capture);
        RTC_LOG(LS_ERROR) << message << " (" << (uid.empty() ? "default device" : uid)
                          << "): " << e.what();
        throw MediaDeviceError(message);
    }
}

void AudioDeviceModule::on_data(io::FrameBuffer frame) {
    if (!running) {
        return;
    }
    std::lock_guard lock(playoutMutex);
    playoutQueue.push(std::move(frame));
}

void AudioDeviceModule::on_captured(const uint8_t* data, size_t size) {
    // A paused microphone sends nothing.
    if (!running || !enabled) {
        return;
    }
    io::FrameBuffer frame(frameSize, 0);
    // The stream reuses its buffer for the next read, so the data has to be copied before it is
    // passed on.
    std::memcpy(frame.data(), data, std::min<size_t>(size, frameSize));
    dataCallback(std::move(frame), wrtc::models::FrameData());
}

void AudioDeviceModule::fill(uint8_t* data, size_t size) {
    std::optional<PlayoutQueue::Frame> frame;
    {
        // The lock covers only the pull, so the copy below does not hold up on_data().
        std::lock_guard lock(playoutMutex);
        frame = playoutQueue.pull();
    }
    // Every byte of the device's buffer gets written: a 1000-byte frame for a 1920-byte buffer is
    // followed by 920 zero bytes, a longer frame is cut, and an empty queue gives pure silence.
    const size_t copied = frame ? std::min(size, frame->size()) : 0;
    if (copied > 0) {
        std::memcpy(data, frame->data(), copied);
    }
    std::memset(data + copied, 0, size - copied);
}

// Runs on the device's thread, which the destructor joins, so the module must not be destroyed
// from inside the end-of-stream callback.
void AudioDeviceModule::on_failed(const std::string& reason) {
    RTC_LOG(LS_ERROR) << "Audio device " << (uid.empty() ? "default" : uid)
                      << " stopped: " << reason;
    eofCallback();
}

} // namespace sonorix::media::devices
