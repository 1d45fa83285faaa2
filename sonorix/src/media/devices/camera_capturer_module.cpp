/*
 * Turns a camera named by JSON metadata into a reader of I420 frames of one fixed size. The
 * constructor settles the device, the format and the capturer, and open() starts capturing. From
 * then on pictures arrive on the capturer's thread and pass through the delegate into
 * on_captured_frame(), which scales them and calls the data callback. The delegate's mutex is held
 * along that whole path, so clearing the owner cuts the module off from its capturer.
 */
#include "media/devices/camera_capturer_module.hpp"

#include <libyuv/scale.h>

#include <cstdlib>
#include <exception>
#include <limits>

#include <wrtc/utils/json.hpp>

#include "exceptions/exceptions.hpp"
#include "kit/base/logging.h"
#include "media/devices/device_metadata.hpp"
#include "media/raw_format.hpp"

namespace sonorix::media::devices {

namespace {

std::string read_camera_id(const std::string& input) {
    try {
        // Whatever parsing or conversion throws becomes one device error, so callers need not know
        // the JSON library's exception types.
        return wrtc::utils::json::parse(input)["id"].get<std::string>();
    } catch (const std::exception&) {
        throw MediaDeviceError("Invalid device metadata");
    }
}

} // namespace

void SrxCameraCapturerDelegate::set_owner_module(const CameraCapturerModule* module) {
    std::lock_guard lock(mutex);
    owner = module;
}

const CameraCapturerModule* SrxCameraCapturerDelegate::owner_module() const {
    std::lock_guard lock(mutex);
    return owner;
}

void SrxCameraCapturerDelegate::on_frame(const webrtc::I420BufferInterface& picture,
                                         webrtc::VideoRotation rotation) {
    // The lock covers the whole delivery, not just the read of the owner: with a copied pointer
    // the module could be destroyed between the test and the call. The mutex is not recursive, so
    // a data callback must not call set_owner_module() or owner_module() on this thread.
    std::lock_guard lock(mutex);
    if (owner != nullptr) {
        owner->on_captured_frame(picture.DataY(), picture.StrideY(), picture.DataU(),
                                 picture.StrideU(), picture.DataV(), picture.StrideV(),
                                 picture.width(), picture.height(), rotation);
    }
}

void SrxCameraCapturerDelegate::on_end() {
    std::lock_guard lock(mutex);
    if (owner != nullptr) {
        owner->on_capture_end();
    }
}

std::vector<DeviceInfo> CameraCapturerModule::get_sources(CameraBackend& backend) {
    std::vector<DeviceInfo> sources;
    for (const CameraDevice& camera : backend.devices()) {
        sources.push_back({camera.name, camera_metadata(camera.uniqueId)});
    }
    return sources;
}

std::optional<size_t> CameraCapturerModule::choose_format(const std::vector<CameraFormat>& formats,
                                                          int width, int height, int fps) {
    std::optional<size_t> chosen;
    int64_t best = std::numeric_limits<int64_t>::max();
    for (size_t i = 0; i < formats.size(); ++i) {
        for (const FrameRateRange& range : formats[i].frameRateRanges) {
            if (range.minFrameRate <= fps && fps <= range.maxFrameRate) {
                // For 1280 × 720, a 1920 × 1080 format is 640 + 360 = 1000 away and a 640 × 480
                // one 640 + 240 = 880, so the smaller one wins.
                const int64_t distance = std::llabs(int64_t{formats[i].width} - width) +
                                         std::llabs(int64_t{formats[i].height} - height);
                if (distance < best) {
                    best = distance;
                    chosen = i;
                }
                // One matching range is enough: the distance depends only on the format's size, so
                // its other ranges cannot change the result.
                break;
            }
        }
    }
    return chosen;
}

CameraCapturerModule::CameraCapturerModule(const VideoDescription& description, BaseSink* sink,
                                           CameraBackend& backend,
                                           const wrtc::utils::PacingClock& clock)
    : io::BaseIO(sink), io::BaseReader(sink), config(description) {
    const std::string id = read_camera_id(description.input);
    bool found = false;
    for (CameraDevice& camera : backend.devices()) {
        if (camera.uniqueId == id) {
            device = std::move(camera);
            found = true;
            break;
        }
    }
    if (!found) {
        throw MediaDeviceError("Camera device not found");
    }
    const std::vector<CameraFormat> formats = backend.supported_formats(id);
    if (const auto index = choose_format(formats, config.width, config.height, config.fps)) {
        format = formats[*index];
    } else if (auto active = backend.active_format(id)) {
        // No format offers the rate, so the one the camera is set to now is taken whatever its
        // rates are; open() still asks for config.fps.
        format = std::move(*active);
    } else {
        throw MediaDeviceError("No supported camera format found");
    }
    // The capturer is given a reference to the delegate, so the delegate is made first and, by the
    // order of the members, destroyed last.
    delegate = std::make_unique<SrxCameraCapturerDelegate>(this);
    capturer = backend.make_capturer(id, *delegate, clock);
    if (capturer == nullptr) {
        throw MediaDeviceError("Camera device not found");
    }
}

CameraCapturerModule::~CameraCapturerModule() {
    capturer->stop();
    // stop() promises only that no picture follows. Clearing the owner also makes a late on_end()
    // do nothing, before the members it would use are gone.
    delegate->set_owner_module(nullptr);
    capturer.reset();
}

void CameraCapturerModule::open() {
    // The test and the set are one step, so of two calls at once only one reaches start().
    if (running.exchange(true)) {
        return;
    }
    if (const auto failed = capturer->start(format, config.fps)) {
        // Cleared so that a later open() tries again instead of returning as if the camera were
        // running.
        running = false;
        throw MediaDeviceError("Failed to start camera \"" + device.name + "\" (" +
                               device.uniqueId + "): " + *failed);
    }
}

void CameraCapturerModule::on_captured_frame(const uint8_t* dataY, int strideY,
                                             const uint8_t* dataU, int strideU,
                                             const uint8_t* dataV, int strideV, int width,
                                             int height, webrtc::VideoRotation rotation) const {
    // A paused camera sends nothing.
    if (!enabled || width <= 0 || height <= 0) {
        return;
    }
    // The layout of every I420 picture here: chroma planes of ceil(W / 2) × ceil(H / 2), so an
    // odd size keeps its last column and row and the scaler writes nothing past the planes.
    const int outWidth = config.width;
    const int outHeight = config.height;
    const int chromaWidth = (outWidth + 1) / 2;
    const int chromaHeight = (outHeight + 1) / 2;
    io::FrameBuffer output(i420_frame_bytes(outWidth, outHeight), 0);
    // The planes lie back to back without row padding. For 5 × 3, luma takes 15 bytes and each
    // chroma plane 3 × 2 = 6, so u starts at offset 15 and v at 21.
    uint8_t* y = output.data();
    uint8_t* u = y + static_cast<size_t>(outWidth) * outHeight;
    uint8_t* v = u + static_cast<size_t>(chromaWidth) * chromaHeight;
    libyuv::I420Scale(dataY, strideY, dataU, strideU, dataV, strideV, width, height, y, outWidth,
                      u, chromaWidth, v, chromaWidth, outWidth, outHeight, libyuv::kFilterBox);
    // The rotation only travels along with the frame: the pixels are not turned, and the reported
    // width and height are those before rotation.
    dataCallback(std::move(output),
                 wrtc::models::FrameData(0, rotation, static_cast<uint16_t>(outWidth),
                                         static_cast<uint16_t>(outHeight)));
}

void CameraCapturerModule::on_capture_end() const {
    RTC_LOG(LS_WARNING) << "Camera " << device.uniqueId << " stopped capturing for good";
    eofCallback();
}

} // namespace sonorix::media::devices
