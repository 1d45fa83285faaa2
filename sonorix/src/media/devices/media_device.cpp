#include "media/devices/media_device.hpp"

namespace sonorix::media::devices {

std::vector<DeviceInfo> MediaDevice::get_audio_devices() {
    return {};
}

std::vector<DeviceInfo> MediaDevice::get_screen_devices() {
    return {};
}

std::vector<DeviceInfo> MediaDevice::get_camera_devices() {
    return {};
}

std::unique_ptr<io::BaseReader> MediaDevice::create_desktop_capture(
    const VideoDescription& /*description*/, BaseSink* /*sink*/) {
    throw MediaDeviceError("Unsupported platform for desktop capture");
}

std::unique_ptr<io::BaseReader> MediaDevice::create_camera_capture(
    const VideoDescription& /*description*/, BaseSink* /*sink*/) {
    throw MediaDeviceError("Unsupported platform for camera capture");
}

std::unique_ptr<io::BaseIO> MediaDevice::create_audio_device(
    const AudioDescription* /*description*/, BaseSink* /*sink*/, bool /*capture*/) {
    throw MediaDeviceError("Unsupported platform for audio device");
}

} // namespace sonorix::media::devices
