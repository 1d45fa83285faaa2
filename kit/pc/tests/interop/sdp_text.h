// Test-only SDP text for session descriptions, enough to talk offer/answer with a browser-grade
// peer: a writer for what the offer/answer engine makes and a reader for what such a peer
// sends (RFC 8866, 8829 and the attributes of RFC 8839, 8841, 8285, 4585, 5576, 8843).
#pragma once

#include <memory>
#include <string>

#include "kit/pc/session_description.h"

namespace webrtc::sdp_text {

std::string Write(const SessionDescription& description);

// Null (with `error` set) when the text is not an SDP this reader understands.
std::unique_ptr<SessionDescription> Read(const std::string& text, std::string* error);

}  // namespace webrtc::sdp_text
