// A group connection connected to a server's answer directly, as the group call does it, for the
// tests that drive the connection without a call around it.
#pragma once

#include <functional>
#include <string>
#include <wrtc/interfaces/group_connection.hpp>
#include <wrtc/interfaces/response_payload.hpp>

#include "kit/p2p/ice_candidate.h"

namespace sonorix::testing {

// Applies the server's JSON answer in RTC mode: transport, fingerprint, candidates, channels.
// `switched` runs once the mode is RTC, before anything of the answer is applied.
inline void apply_answer(wrtc::interfaces::GroupConnection& connection, const std::string& json,
                         const std::function<void()>& switched = {}) {
    wrtc::interfaces::ResponsePayload answer(json);
    connection.set_connection_mode(wrtc::ConnectionMode::Rtc);
    if (switched) switched();
    connection.set_remote_params(answer.transport, std::move(answer.fingerprint));
    for (const webrtc::Candidate& candidate : answer.candidates) {
        connection.add_ice_candidate(
            wrtc::models::IceCandidate(webrtc::IceCandidate("", 0, candidate)));
    }
    connection.create_channels(answer.media);
}

}  // namespace sonorix::testing
