// The outcome of a finished key exchange: what this side reports and sends to its peer.
#pragma once

#include <cstdint>

#include <wrtc/crypto/bytes.hpp>

namespace sonorix::p2p {

struct AuthParams {
    int64_t key_fingerprint = 0;
    bytes::binary g_a_or_b;  // this side's public value
};

}  // namespace sonorix::p2p
