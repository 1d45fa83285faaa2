// The host names that stand for peers behind a reflector: "reflector-<server id>-<suffix>.reflector".
// They come from remote candidates, so parsing never throws and refuses anything but plain digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kit/net/socket_address.h"

namespace wrtc::interfaces::reflector {

std::string format_endpoint_name(uint8_t serverId, uint32_t suffix);

// The endpoint's name with the reflector's port. A peer heard through the reflector also
// carries the reflector's IP as its resolved IP, so packets to it can be sent at once.
webrtc::SocketAddress endpoint_address(uint8_t serverId, uint32_t suffix,
                                       const webrtc::SocketAddress& server, bool resolved);

// Whether the name has the shape of an endpoint of this server (its prefix and ".reflector").
bool is_endpoint_name(std::string_view host, uint8_t serverId);

struct ParsedEndpoint {
    enum class Status {
        Ok,
        NotEndpoint,  // another server's name, or no reflector name at all
        BadSuffix,    // the suffix is not a decimal number from 1 to 2^32 - 1
    };
    Status status = Status::NotEndpoint;
    uint32_t suffix = 0;
};

ParsedEndpoint parse_endpoint_name(std::string_view host, uint8_t serverId);

// Digits only, no sign or white space, at most 2^32 - 1; none otherwise.
std::optional<uint32_t> parse_decimal_uint32(std::string_view text);

}  // namespace wrtc::interfaces::reflector
