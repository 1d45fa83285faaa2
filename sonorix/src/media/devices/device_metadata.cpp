/*
 * Builds the JSON texts that name a device; Boost.JSON keeps members in the order of insertion, so
 * the assignments below fix the order in the text.
 */
#include "media/devices/device_metadata.hpp"

#include <boost/json.hpp>

namespace sonorix::media::devices {

std::string audio_device_metadata(bool isMicrophone, const std::string& uid) {
    boost::json::object metadata;
    metadata["is_microphone"] = isMicrophone;
    metadata["uid"] = uid;
    return boost::json::serialize(metadata);
}

std::string screen_metadata() {
    boost::json::object metadata;
    // Written as a number because the screen reader asks for an integer id.
    metadata["id"] = 0;
    metadata["display_id"] = 0;
    return boost::json::serialize(metadata);
}

std::string camera_metadata(const std::string& uniqueId) {
    boost::json::object metadata;
    metadata["id"] = uniqueId;
    return boost::json::serialize(metadata);
}

} // namespace sonorix::media::devices
