// The handle of one outgoing track of a connection: the switch that mutes or unmutes the
// channel carrying it. The connection gives each handle a function that switches its channel;
// set_enabled runs it every time, on the caller's thread, even when the value does not change.
//
//   auto handle = connection->add_outgoing_track(track);
//   handle->set_enabled(false);   // the channel stops sending; true when it was enabled
#pragma once

#include <atomic>
#include <functional>

#include <wrtc/utils/synchronized_callback.hpp>

namespace wrtc::interfaces::media::tracks {

class MediaTrackInterface {
public:
    explicit MediaTrackInterface(const std::function<void(bool)>& changeCallback);
    ~MediaTrackInterface();
    MediaTrackInterface(const MediaTrackInterface&) = delete;
    MediaTrackInterface& operator=(const MediaTrackInterface&) = delete;

    // Runs the change function with the value, then stores it; true when the value changed.
    bool set_enabled(bool value);
    bool enabled() const;

private:
    utils::synchronized_callback<void(bool)> changeCallback;
    std::atomic<bool> isEnabled{true};
};

}  // namespace wrtc::interfaces::media::tracks
