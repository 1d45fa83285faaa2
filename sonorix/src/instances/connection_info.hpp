// The records a call reports to the script about its connections and the remote side's media.
#pragma once

#include <cstdint>

#include "media/stream_types.hpp"

namespace sonorix {

// A change of one of a call's connections. The numbers are shared with the script.
struct ConnectionInfo {
    enum class State : int32_t {
        CONNECTING = 1,
        CONNECTED = 2,
        FAILED = 4,
        TIMEOUT = 8,
        CLOSED = 16,
    };
    enum class Kind : int32_t {
        NORMAL = 0,        // the call's main connection
        PRESENTATION = 1,  // the screen-sharing connection of a group or conference call
    };

    State state;
    Kind kind;

    ConnectionInfo(State state, Kind kind) : state(state), kind(kind) {}
    bool operator==(const ConnectionInfo&) const = default;
};

// What the remote side of a private call now sends on one of its devices.
struct RemoteSource {
    uint32_t ssrc = 0;
    media::StreamTypes::Status state = media::StreamTypes::Status::IDLING;
    media::StreamTypes::Device device = media::StreamTypes::Device::MICROPHONE;

    bool operator==(const RemoteSource&) const = default;
};

}  // namespace sonorix
