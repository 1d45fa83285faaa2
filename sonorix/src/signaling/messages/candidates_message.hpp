// ICE candidates for the peer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "signaling/messages/message.hpp"

namespace sonorix::signaling::messages {

class CandidatesMessage final : public Message {
public:
    struct IceCandidate {
        std::string sdp_string;  // the candidate line
        std::string sdp_mid;
        int32_t sdp_m_line_index = 0;

        bool operator==(const IceCandidate&) const = default;
    };

    std::vector<IceCandidate> candidates;

    bytes::binary serialize() const override;
    // "sdpMid" and "sdpMLineIndex" may be missing (empty, 0); "sdpString" is required.
    static std::unique_ptr<CandidatesMessage> deserialize(bytes::const_span data);
};

}  // namespace sonorix::signaling::messages
