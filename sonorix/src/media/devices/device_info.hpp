#pragma once

#include <string>
#include <vector>

namespace sonorix::media::devices {

// One device that a script can choose; it names it in a description's input by the metadata.
struct DeviceInfo {
    std::string name;     // display name
    std::string metadata; // compact JSON object text (see device_metadata.hpp)
};

// The devices of every kind, as the script receives them.
struct MediaDevices {
    std::vector<DeviceInfo> microphone;
    std::vector<DeviceInfo> speaker;
    std::vector<DeviceInfo> camera;
    std::vector<DeviceInfo> screen;
};

} // namespace sonorix::media::devices
