// An ICE candidate as exchanged in signaling: media id, m-line index and candidate line.
#pragma once

#include <cstdint>
#include <string>

namespace webrtc {
class IceCandidate;
}

namespace wrtc::models {

struct IceCandidate {
    std::string mid;
    int32_t mLine = 0;
    std::string sdp;

    IceCandidate(std::string mid, int32_t mLine, std::string sdp)
        : mid(std::move(mid)), mLine(mLine), sdp(std::move(sdp)) {}
    explicit IceCandidate(const webrtc::IceCandidate& candidate);
};

// One side's ICE credentials.
struct PeerIceParameters {
    std::string ufrag;
    std::string pwd;
    bool supportsRenomination = false;
};

}  // namespace wrtc::models
