// A STUN, TURN or reflector server as the connections use it.
#pragma once

#include <cstdint>
#include <string>

namespace wrtc::models {

struct RTCServer {
    uint8_t id = 0;  // the reflector id; 0 for STUN and TURN
    std::string host;
    uint16_t port = 0;
    std::string username;
    std::string password;
    bool isTurn = false;
    bool isTcp = false;

    bool operator==(const RTCServer&) const = default;
};

}  // namespace wrtc::models
