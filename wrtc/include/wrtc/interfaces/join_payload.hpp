// The join payload of a group call: the JSON text, handed to the service, that tells the media
// server how to reach this side (ICE credentials, DTLS fingerprint) and which SSRCs it sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kit/dtls/ssl_fingerprint.h"

#include <wrtc/models/media_content.hpp>

namespace wrtc::interfaces {

// Compact JSON with the keys in the order the service expects: "ufrag", "pwd", "fingerprints"
// (one entry, "setup" always "passive": this side is the DTLS server), "ssrc" and
// "ssrc-groups" (sources written as signed 32-bit integers).
std::string build_join_payload(const std::string& ufrag, const std::string& pwd,
                               const webrtc::SSLFingerprint& fingerprint, uint32_t audioSsrc,
                               const std::vector<models::SsrcGroup>& ssrcGroups);

}  // namespace wrtc::interfaces
