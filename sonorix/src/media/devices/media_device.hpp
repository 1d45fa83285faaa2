#pragma once

#include <memory>
#include <vector>

#include <wrtc/utils/sync_helper.hpp>

#include "exceptions/exceptions.hpp"
#include "io/base_io.hpp"
#include "media/base_sink.hpp"
#include "media/devices/device_info.hpp"
#include "media/media_description.hpp"

namespace sonorix::media::devices {

// The devices a script may name and the modules that capture from or play to them: ALSA
// microphones and speakers, the X11 screen (or one of its windows), V4L2 cameras and, when
// SONORIX_SYNTHETIC_CAMERA is 1, the synthetic camera. Listing asks the system each time and
// never throws: a device that cannot be used is left out.
class MediaDevice {
public:
    static std::vector<DeviceInfo> get_audio_devices();
    // Empty when no display can be opened.
    static std::vector<DeviceInfo> get_screen_devices();
    static std::vector<DeviceInfo> get_camera_devices();

    // Throws MediaDeviceError "Unsupported platform for desktop capture" without a display, and
    // what the module throws. The screen is captured once per frame duration of `clock`.
    static std::unique_ptr<io::BaseReader> create_desktop_capture(
        const VideoDescription& description, BaseSink* sink,
        const wrtc::utils::PacingClock& clock = wrtc::utils::PacingClock::steady());
    // Throws what the camera module throws; a synthetic camera is paced by `clock`.
    static std::unique_ptr<io::BaseReader> create_camera_capture(
        const VideoDescription& description, BaseSink* sink,
        const wrtc::utils::PacingClock& clock = wrtc::utils::PacingClock::steady());
    // A microphone (capture) or speaker module, which is both a reader and an audio writer.
    static std::unique_ptr<io::BaseIO> create_audio_device(const AudioDescription* description,
                                                           BaseSink* sink, bool capture);

    // The audio device module for an audio description, as the wanted interface (io::BaseReader
    // or io::AudioWriter). Throws MediaDeviceError "Unsupported media type" for any other
    // description.
    template <typename Wanted>
    static std::unique_ptr<Wanted> create_device(const BaseMediaDescription& description,
                                                 BaseSink* sink, bool capture) {
        const auto* audio = dynamic_cast<const AudioDescription*>(&description);
        if (audio == nullptr) {
            throw MediaDeviceError("Unsupported media type");
        }
        std::unique_ptr<io::BaseIO> module = create_audio_device(audio, sink, capture);
        auto* wanted = dynamic_cast<Wanted*>(module.get());
        if (wanted == nullptr) {
            throw MediaDeviceError("Unsupported media type");
        }
        module.release();
        return std::unique_ptr<Wanted>(wanted);
    }
};

} // namespace sonorix::media::devices
