/*
 * Holds a track's enabled flag and reports requests to change it through a callback.
 */
#include <wrtc/interfaces/media/tracks/media_track_interface.hpp>

namespace wrtc::interfaces::media::tracks {

MediaTrackInterface::MediaTrackInterface(const std::function<void(bool)>& changeCallback) {
    this->changeCallback = changeCallback;
}

MediaTrackInterface::~MediaTrackInterface() {
    changeCallback = nullptr;
}

bool MediaTrackInterface::set_enabled(bool value) {
    // Runs even when the value is unchanged; only the return value tells whether it differed.
    changeCallback(value);
    return isEnabled.exchange(value) != value;
}

bool MediaTrackInterface::enabled() const {
    return isEnabled.load();
}

}  // namespace wrtc::interfaces::media::tracks
