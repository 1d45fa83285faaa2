#pragma once

#include <cstdint>

#include "kit/video/i420_buffer.h"
#include "media/devices/camera_backend.hpp"

namespace sonorix::media::devices {

// A camera made of code, for machines without one: eight colour bars that scroll sideways by
// four pixels a frame, with a white square that moves down one line a frame. It offers the
// common sizes at 1 to 60 fps and paces its frames by the clock it is given.
class SyntheticCameraBackend final : public CameraBackend {
public:
    static constexpr const char* kUniqueId = "synthetic";
    static constexpr const char* kName = "Synthetic camera";

    std::vector<CameraDevice> devices() override;
    std::vector<CameraFormat> supported_formats(const std::string& uniqueId) override;
    std::optional<CameraFormat> active_format(const std::string& uniqueId) override;
    std::unique_ptr<CameraCapturer> make_capturer(const std::string& uniqueId,
                                                  CameraCaptureDelegate& delegate,
                                                  const wrtc::utils::PacingClock& clock) override;

    // Draws picture number `frame` of the pattern.
    static void draw(webrtc::I420Buffer& picture, uint64_t frame);
};

} // namespace sonorix::media::devices
