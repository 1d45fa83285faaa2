#pragma once

namespace sonorix::media {

// The state of a call's media as the script sees it; a change by == fires the state event.
struct MediaState {
    bool muted = false;              // an outgoing audio track is disabled
    bool videoPaused = false;        // media muted or paused
    bool videoStopped = false;       // no camera source configured
    bool presentationPaused = false; // always equal to videoPaused
    bool presentationStopped = false;// no screen source configured

    bool operator==(const MediaState&) const = default;
};

} // namespace sonorix::media
