#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wrtc/utils/sync_helper.hpp>

#include "kit/video/video_frame_buffer.h"
#include "kit/video/video_rotation.h"

namespace sonorix::media::devices {

struct CameraDevice {
    std::string uniqueId; // stable for as long as the camera is attached
    std::string name;
};

struct FrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
};

// One way a camera can capture: a picture size and pixel format with the frame rates it offers.
struct CameraFormat {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t pixelFormat = 0; // a V4L2 fourcc
    std::vector<FrameRateRange> frameRateRanges;

    bool operator==(const CameraFormat&) const = default;
};

inline bool operator==(const FrameRateRange& a, const FrameRateRange& b) {
    return a.minFrameRate == b.minFrameRate && a.maxFrameRate == b.maxFrameRate;
}

// Receives the pictures of a capturer, on the capturer's own thread.
class CameraCaptureDelegate {
public:
    virtual void on_frame(const webrtc::I420BufferInterface& picture,
                          webrtc::VideoRotation rotation) = 0;
    // The camera stopped delivering for good while capturing (it was unplugged, or failed);
    // no picture follows.
    virtual void on_end() {}

protected:
    virtual ~CameraCaptureDelegate() = default;
};

// Captures from one camera into its delegate. Destroying it stops it as stop() does.
class CameraCapturer {
public:
    virtual ~CameraCapturer() = default;
    // Starts capturing. When the camera cannot be set up (gone, held by another program, a
    // request refused), returns what failed, in words such as "cannot set the format: Device or
    // resource busy", and nothing is delivered; none once it captures.
    [[nodiscard]] virtual std::optional<std::string> start(const CameraFormat& format, int fps) = 0;
    // Stops capturing; once it returns no picture reaches the delegate.
    virtual void stop() = 0;
};

// The cameras of one kind.
class CameraBackend {
public:
    virtual ~CameraBackend() = default;

    // In a stable order; cameras that cannot be read are left out.
    virtual std::vector<CameraDevice> devices() = 0;
    virtual std::vector<CameraFormat> supported_formats(const std::string& uniqueId) = 0;
    // The format the camera is set to now, if it has one.
    virtual std::optional<CameraFormat> active_format(const std::string& uniqueId) = 0;
    // `clock` paces cameras whose pictures this process makes itself.
    virtual std::unique_ptr<CameraCapturer> make_capturer(
        const std::string& uniqueId, CameraCaptureDelegate& delegate,
        const wrtc::utils::PacingClock& clock) = 0;
};

// The system's cameras (V4L2), followed by the synthetic camera when the environment variable
// SONORIX_SYNTHETIC_CAMERA is set to 1.
CameraBackend& default_camera_backend();

} // namespace sonorix::media::devices
