#pragma once

#include <memory>
#include <vector>

#include "exceptions/exceptions.hpp"
#include "io/base_io.hpp"
#include "media/base_sink.hpp"
#include "media/devices/device_info.hpp"
#include "media/media_description.hpp"

namespace sonorix::media::devices {

// The devices a script may name (microphones and speakers, screens, cameras) and the modules
// that capture from or play to them. This platform has none of the modules yet: the lists are
// empty and making a module throws MediaDeviceError "Unsupported platform for ...".
class MediaDevice {
public:
    static std::vector<DeviceInfo> get_audio_devices();
    static std::vector<DeviceInfo> get_screen_devices();
    static std::vector<DeviceInfo> get_camera_devices();

    static std::unique_ptr<io::BaseReader> create_desktop_capture(
        const VideoDescription& description, BaseSink* sink);
    static std::unique_ptr<io::BaseReader> create_camera_capture(
        const VideoDescription& description, BaseSink* sink);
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
