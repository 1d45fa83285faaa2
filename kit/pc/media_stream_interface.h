// A local or remote media track as the connection layer sees it: its kind ("audio" or
// "video"), its id, and whether it is enabled. Audio and video tracks extend it with their
// sources and sinks.
#pragma once

#include <string>

#include "kit/base/ref_count.h"

namespace webrtc {

class MediaStreamTrackInterface : public RefCountInterface {
public:
    enum TrackState { kLive, kEnded };

    static constexpr char kAudioKind[] = "audio";
    static constexpr char kVideoKind[] = "video";

    virtual std::string kind() const = 0;
    virtual std::string id() const = 0;
    virtual bool enabled() const = 0;
    // False when the state did not change.
    virtual bool set_enabled(bool enable) = 0;
    virtual TrackState state() const = 0;

protected:
    ~MediaStreamTrackInterface() override = default;
};

}  // namespace webrtc
