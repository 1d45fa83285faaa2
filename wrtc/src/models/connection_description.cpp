/*
 * Copies the protocol, type name and address text of a webrtc::Candidate into plain fields.
 */
#include <wrtc/models/connection_description.hpp>

#include "kit/p2p/candidate.h"

namespace wrtc::models {

CandidateDescription::CandidateDescription(const webrtc::Candidate& candidate)
    : protocol(candidate.protocol()),
      type(candidate.type_name()),
      address(candidate.address().ToString()) {}

}  // namespace wrtc::models
