/*
 * Joins the V4L2 cameras and one synthetic camera behind a single backend shared by the whole
 * process. Listing puts both kinds in one vector, while a call about one camera is sent, by its
 * id, to the backend that owns that camera. The environment setting is read afresh in both cases,
 * so listing and lookup apply the same test.
 */
#include "media/devices/camera_backend.hpp"

#include <cstdlib>
#include <cstring>

#include "media/devices/synthetic_camera.hpp"
#include "media/devices/v4l2_camera_backend.hpp"

namespace sonorix::media::devices {

namespace {

constexpr const char* kSyntheticSetting = "SONORIX_SYNTHETIC_CAMERA";

// The V4L2 cameras and, when the setting asks for it, the synthetic one after them.
class SystemCameraBackend final : public CameraBackend {
public:
    std::vector<CameraDevice> devices() override {
        std::vector<CameraDevice> cameras = v4l2_.devices();
        if (synthetic_enabled()) {
            for (auto& camera : synthetic_.devices()) cameras.push_back(std::move(camera));
        }
        return cameras;
    }
    std::vector<CameraFormat> supported_formats(const std::string& uniqueId) override {
        return route(uniqueId).supported_formats(uniqueId);
    }
    std::optional<CameraFormat> active_format(const std::string& uniqueId) override {
        return route(uniqueId).active_format(uniqueId);
    }
    std::unique_ptr<CameraCapturer> make_capturer(const std::string& uniqueId,
                                                  CameraCaptureDelegate& delegate,
                                                  const wrtc::utils::PacingClock& clock) override {
        return route(uniqueId).make_capturer(uniqueId, delegate, clock);
    }

private:
    static bool synthetic_enabled() {
        // Only the exact text 1 enables it: an unset or empty variable, "true" and "01" leave it
        // off.
        const char* value = std::getenv(kSyntheticSetting);
        return value != nullptr && std::strcmp(value, "1") == 0;
    }
    CameraBackend& route(const std::string& uniqueId) {
        // With the setting off, even the synthetic id goes to the V4L2 backend, as does an unknown
        // id. No id is refused here; the chosen backend decides what it means.
        if (uniqueId == SyntheticCameraBackend::kUniqueId && synthetic_enabled()) {
            return synthetic_;
        }
        return v4l2_;
    }

    V4l2CameraBackend v4l2_;
    SyntheticCameraBackend synthetic_;
};

} // namespace

CameraBackend& default_camera_backend() {
    // Never destroyed: camera threads may use it while the process exits.
    static auto* const backend = new SystemCameraBackend();
    return *backend;
}

} // namespace sonorix::media::devices
