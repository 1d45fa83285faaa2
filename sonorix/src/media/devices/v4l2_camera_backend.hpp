#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/video/i420_buffer.h"
#include "media/devices/camera_backend.hpp"
#include "media/devices/v4l2_device.hpp"

namespace sonorix::media::devices {

// V4L2 cameras: every video node that captures single-planar pictures in a pixel format that
// can be converted to I420 (YUYV, UYVY, NV12, YU12 or MJPEG). A camera's unique id is the path
// of its node, its name the driver's card name.
class V4l2CameraBackend final : public CameraBackend {
public:
    using ListNodes = std::function<std::vector<std::string>()>;
    using OpenNode = std::function<std::unique_ptr<V4l2Device>(const std::string& path)>;

    // By default the nodes are /dev/video* in numeric order, opened for real.
    V4l2CameraBackend();
    V4l2CameraBackend(ListNodes list, OpenNode open);

    std::vector<CameraDevice> devices() override;
    std::vector<CameraFormat> supported_formats(const std::string& uniqueId) override;
    std::optional<CameraFormat> active_format(const std::string& uniqueId) override;
    std::unique_ptr<CameraCapturer> make_capturer(const std::string& uniqueId,
                                                  CameraCaptureDelegate& delegate,
                                                  const wrtc::utils::PacingClock& clock) override;

    // The formats a node offers, in the driver's order: each frame size of each convertible
    // pixel format, with one frame-rate range spanning the rates the driver lists for it.
    static std::vector<CameraFormat> read_formats(V4l2Device& device);
    // Converts one captured picture in `pixelFormat` with rows `bytesPerLine` apart (0: tightly
    // packed) into `picture`, which has its size. False when the data is not a whole picture.
    static bool convert(uint32_t pixelFormat, const uint8_t* data, size_t size,
                        uint32_t bytesPerLine, webrtc::I420Buffer& picture);

private:
    ListNodes list_;
    OpenNode open_;
};

} // namespace sonorix::media::devices
