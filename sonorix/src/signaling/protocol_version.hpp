// A three-part protocol version such as 12.0.0, for ordering the versions a peer offers.
#pragma once

#include <compare>
#include <cstdint>
#include <string_view>

namespace sonorix::signaling {

struct ProtocolVersion {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;

    // Three "."-separated decimal parts (leading white space and a sign allowed, reading stops
    // at the first non-digit). Anything else, a part without a number or one beyond 32 bits
    // included, reads as 0.0.0.
    static ProtocolVersion parse(std::string_view text);

    auto operator<=>(const ProtocolVersion&) const = default;
};

}  // namespace sonorix::signaling
