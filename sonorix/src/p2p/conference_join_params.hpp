// What turning a private call into a conference call hands back to the script.
#pragma once

#include <string>

#include <wrtc/crypto/bytes.hpp>

namespace sonorix::p2p {

struct ConferenceJoinParams {
    std::string payload;  // JSON text
    bytes::binary public_key;
    bytes::binary block;
};

}  // namespace sonorix::p2p
