/*
 * Captures an ICE candidate as its media section id, line index and SDP text.
 */
#include <wrtc/models/ice_candidate.hpp>

#include "kit/p2p/ice_candidate.h"

namespace wrtc::models {

IceCandidate::IceCandidate(const webrtc::IceCandidate& candidate)
    : mid(candidate.sdp_mid()), mLine(candidate.sdp_mline_index()), sdp(candidate.ToString()) {}

}  // namespace wrtc::models
