// What a connection reports to its call: its transport state and, for group calls, which kind
// of media connection it has.
#pragma once

#include <cstdint>

namespace wrtc {

// Connections report only Connecting (also while reconnecting after a loss), Connected and
// Failed (final); the call core treats Disconnected and Closed as closed.
enum class ConnectionState : int32_t {
    Unknown = 0,
    New = 1,
    Connecting = 2,
    Connected = 3,
    Disconnected = 4,
    Failed = 5,
    Closed = 6,
};

// A private-call connection is always RTC; a group connection reports its current mode, None
// until connected.
enum class ConnectionMode : int32_t { None = 0, Rtc = 1, Stream = 2, Rtmp = 3 };

}  // namespace wrtc
