#pragma once

#include <string>

namespace sonorix::media::devices {

// The metadata texts that identify a device: compact JSON objects with their members in a fixed
// order. The device lists make them and the device modules read them back.

// {"is_microphone":<isMicrophone>,"uid":"<uid>"}; a device with both directions is listed twice.
std::string audio_device_metadata(bool isMicrophone, const std::string& uid);
// {"id":0,"display_id":0}
std::string screen_metadata();
// {"id":"<uniqueId>"}
std::string camera_metadata(const std::string& uniqueId);

} // namespace sonorix::media::devices
