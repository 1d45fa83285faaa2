// A request to the host for items of one subchain of a conference.
#pragma once

#include <cstdint>

namespace sonorix::e2e {

struct SubchainRequest {
    // 0: main-chain blocks; 1: verification broadcasts.
    std::int32_t subchain = 0;
    // The index to read from.
    std::int32_t height = 0;
    std::int32_t limit = 0;

    bool operator==(const SubchainRequest&) const = default;
};

}  // namespace sonorix::e2e
