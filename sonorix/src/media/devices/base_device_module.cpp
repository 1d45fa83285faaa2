/*
 * Parses a device's metadata and refuses to build a module whose direction does not match it.
 */
#include "media/devices/base_device_module.hpp"

#include <exception>

#include "exceptions/exceptions.hpp"

namespace sonorix::media::devices {

namespace {

// Also leaves the parsed document in metadata, where the derived module reads further fields.
bool read_is_microphone(wrtc::utils::json& metadata, const std::string& input) {
    try {
        metadata = wrtc::utils::json::parse(input);
        return metadata["is_microphone"].get<bool>();
    } catch (const std::exception&) {
        throw MediaDeviceError("Invalid device metadata");
    }
}

} // namespace

BaseDeviceModule::BaseDeviceModule(const AudioDescription& description, bool capture)
    : sampleRate(description.sampleRate),
      channelCount(description.channelCount),
      capture(capture) {
    // With capture true, metadata saying is_microphone false throws here, before any derived
    // member exists.
    if (read_is_microphone(metadata, description.input) != capture) {
        throw MediaDeviceError("Using microphone as speaker or vice versa");
    }
}

} // namespace sonorix::media::devices
