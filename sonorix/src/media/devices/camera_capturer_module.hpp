#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <wrtc/utils/sync_helper.hpp>

#include "io/base_io.hpp"
#include "media/base_sink.hpp"
#include "media/devices/camera_backend.hpp"
#include "media/devices/device_info.hpp"
#include "media/media_description.hpp"

namespace sonorix::media::devices {

class CameraCapturerModule;

// Hands a capturer's pictures to the module that owns it. Detaching waits for a picture in
// delivery, so that no picture reaches a module after it has let go.
class SrxCameraCapturerDelegate final : public CameraCaptureDelegate {
public:
    // The owner is set before any capturer can deliver, without the lock, so that making a
    // module never waits for a delivery (the stream manager makes modules under the lock that
    // deliveries take).
    explicit SrxCameraCapturerDelegate(const CameraCapturerModule* owner = nullptr)
        : owner(owner) {}

    void set_owner_module(const CameraCapturerModule* owner);
    const CameraCapturerModule* owner_module() const;

    void on_frame(const webrtc::I420BufferInterface& picture,
                  webrtc::VideoRotation rotation) override;
    void on_end() override;

private:
    mutable std::mutex mutex; // held while a picture is delivered
    const CameraCapturerModule* owner = nullptr;
};

// The reader behind a camera description: opens the camera that the metadata's `id` names,
// captures in the format closest to the described size that offers the described rate, and
// delivers every picture as I420 stretched to exactly the described size, with the picture's
// rotation. A disabled module delivers nothing. A camera that cannot be set up fails open(); one
// that goes away or fails while it captures ends the stream.
class CameraCapturerModule final : public io::BaseReader {
public:
    static std::vector<DeviceInfo> get_sources(CameraBackend& backend = default_camera_backend());

    // Chooses the camera and its format. Throws MediaDeviceError "Invalid device metadata" (no
    // string `id`), "Camera device not found" and "No supported camera format found". Cameras
    // that pace their own pictures take `clock`.
    CameraCapturerModule(const VideoDescription& description, BaseSink* sink,
                         CameraBackend& backend = default_camera_backend(),
                         const wrtc::utils::PacingClock& clock = wrtc::utils::PacingClock::steady());
    ~CameraCapturerModule() override;

    // Starts capturing; a second call does nothing. Throws MediaDeviceError naming the camera
    // and what failed when it cannot be set up (gone, held by another program), having started
    // nothing.
    void open() override;

    // Scales one picture to the described size and delivers it.
    void on_captured_frame(const uint8_t* dataY, int strideY, const uint8_t* dataU, int strideU,
                           const uint8_t* dataV, int strideV, int width, int height,
                           webrtc::VideoRotation rotation) const;
    // The camera is gone: reports the end of the stream.
    void on_capture_end() const;

    // Of the formats offering `fps`, the index of the first one closest to width × height
    // (the sum of the differences of the sides); none when no format offers `fps`.
    static std::optional<size_t> choose_format(const std::vector<CameraFormat>& formats,
                                               int width, int height, int fps);

    const CameraFormat& chosen_format() const { return format; }

private:
    VideoDescription config;
    CameraDevice device;
    CameraFormat format;
    std::unique_ptr<SrxCameraCapturerDelegate> delegate;
    std::unique_ptr<CameraCapturer> capturer;
};

} // namespace sonorix::media::devices
