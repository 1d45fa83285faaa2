// The selected candidate pair and the current network route, in text form, for reports.
#pragma once

#include <string>

namespace webrtc {
class Candidate;
}

namespace wrtc::models {

// One end of the selected candidate pair.
struct CandidateDescription {
    std::string protocol;
    std::string type;
    std::string address;

    CandidateDescription() = default;
    CandidateDescription(std::string protocol, std::string type, std::string address)
        : protocol(std::move(protocol)), type(std::move(type)), address(std::move(address)) {}
    explicit CandidateDescription(const webrtc::Candidate& candidate);

    bool operator==(const CandidateDescription&) const = default;
};

struct ConnectionDescription {
    CandidateDescription local;
    CandidateDescription remote;

    bool operator==(const ConnectionDescription&) const = default;
};

struct RouteDescription {
    std::string localDescription;
    std::string remoteDescription;

    bool operator==(const RouteDescription&) const = default;
};

}  // namespace wrtc::models
