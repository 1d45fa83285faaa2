// A three-part version such as 12.0.0, for ordering the signaling protocol versions a peer
// offers.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace sonorix::utils {

struct VersionParser {
    int32_t major = 0;
    int32_t minor = 0;
    int32_t patch = 0;

    // Three "."-separated decimal parts (leading white space and a sign allowed, reading stops
    // at the first non-digit; a final "." adds no part). Anything else, a part without a number
    // or one beyond 32 bits included, reads as 0.0.0: the text comes from the peer.
    static VersionParser parse(std::string_view text);

    // "major.minor.patch" in signed decimal.
    std::string to_string() const;

    auto operator<=>(const VersionParser&) const = default;
};

}  // namespace sonorix::utils
