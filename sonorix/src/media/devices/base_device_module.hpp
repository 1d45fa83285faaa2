#pragma once

#include <cstdint>

#include <wrtc/utils/json.hpp>

#include "media/media_description.hpp"

namespace sonorix::media::devices {

// First base of the audio device modules: the format of the description and the device named
// by its metadata, checked to be of the direction the module works in.
class BaseDeviceModule {
public:
    // Throws MediaDeviceError "Invalid device metadata" when the input is not metadata with a
    // boolean "is_microphone", and "Using microphone as speaker or vice versa" when that flag
    // differs from capture.
    BaseDeviceModule(const AudioDescription& description, bool capture);
    virtual ~BaseDeviceModule() = default;

protected:
    uint32_t sampleRate;
    uint8_t channelCount;
    wrtc::utils::json metadata;
    bool capture; // records (microphone) rather than plays (speaker)
};

} // namespace sonorix::media::devices
