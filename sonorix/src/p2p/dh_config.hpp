// The Diffie-Hellman parameters of a private call as the service hands them over. They are
// checked where they are used (the key exchange), not here.
#pragma once

#include <cstdint>
#include <utility>

#include <wrtc/crypto/bytes.hpp>

namespace sonorix::p2p {

struct DhConfig {
    int32_t g = 0;
    bytes::binary p;       // the prime, big-endian
    bytes::binary random;  // random bytes the service mixes into our secret

    DhConfig() = default;
    DhConfig(int32_t g, bytes::binary p, bytes::binary random)
        : g(g), p(std::move(p)), random(std::move(random)) {}
};

}  // namespace sonorix::p2p
