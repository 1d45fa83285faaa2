/*
 * Lists the devices of each kind and makes the module that reads from or plays to one of them. For
 * audio and the screen, platform support is tested first, and a missing platform gives an empty
 * list when listing but a MediaDeviceError when creating. The choice of the device itself is left
 * to the module's constructor, whose errors pass through.
 */
#include "media/devices/media_device.hpp"

#include "kit/base/logging.h"
#include "media/devices/audio_device_module.hpp"
#include "media/devices/camera_capturer_module.hpp"
#include "media/devices/desktop_capturer_module.hpp"

namespace sonorix::media::devices {

std::vector<DeviceInfo> MediaDevice::get_audio_devices() {
    if (!AudioDeviceModule::is_supported()) {
        return {};
    }
    return AudioDeviceModule::get_devices();
}

std::vector<DeviceInfo> MediaDevice::get_screen_devices() {
    if (!DesktopCapturerModule::is_supported()) {
        return {};
    }
    return DesktopCapturerModule::get_sources();
}

std::vector<DeviceInfo> MediaDevice::get_camera_devices() {
    return CameraCapturerModule::get_sources();
}

std::unique_ptr<io::BaseReader> MediaDevice::create_desktop_capture(
    const VideoDescription& description, BaseSink* sink, const wrtc::utils::PacingClock& clock) {
    // The constructor would throw the same error; testing first keeps the log line below from
    // announcing a module that cannot be made.
    if (!DesktopCapturerModule::is_supported()) {
        throw MediaDeviceError("Unsupported platform for desktop capture");
    }
    RTC_LOG(LS_INFO) << "Using DesktopCapturer module for input";
    return std::make_unique<DesktopCapturerModule>(description, sink, clock);
}

std::unique_ptr<io::BaseReader> MediaDevice::create_camera_capture(
    const VideoDescription& description, BaseSink* sink, const wrtc::utils::PacingClock& clock) {
    RTC_LOG(LS_INFO) << "Using camera capture module for input";
    // The default backend is spelled out because the clock comes after it in the parameter list.
    return std::make_unique<CameraCapturerModule>(description, sink, default_camera_backend(),
                                                  clock);
}

std::unique_ptr<io::BaseIO> MediaDevice::create_audio_device(const AudioDescription* description,
                                                             BaseSink* sink, bool capture) {
    if (!AudioDeviceModule::is_supported()) {
        throw MediaDeviceError("Unsupported platform for audio device");
    }
    RTC_LOG(LS_INFO) << "Using ALSA audio module for " << (capture ? "input" : "output");
    // One module type serves both directions, so the result is a BaseIO rather than a reader.
    return std::make_unique<AudioDeviceModule>(description, capture, sink);
}

} // namespace sonorix::media::devices
