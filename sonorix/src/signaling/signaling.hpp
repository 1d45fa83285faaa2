// Choosing the signaling protocol of a private call from the versions the peer offers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sonorix::signaling {

class Signaling {
public:
    // Used as a set of bits: the SCTP generation is recognised by its bit.
    enum class Version : int32_t {
        V2 = 2,  // legacy: encrypted packets with their own acknowledgements, relayed by the host
        V3 = 8,  // SCTP inside host-relayed packets, with compression
    };

    // "8.0.0", "9.0.0", "12.0.0", "13.0.0".
    static std::vector<std::string> supported_versions();

    // The highest offered version (by number) that is one of ours, character for character.
    // Throws SignalingError "No versions provided" for an empty offer and SignalingUnsupported
    // "No supported version found" when none matches.
    static std::string best_match(std::vector<std::string> offered);

    // The generation of best_match: V3 for "12.0.0" and "13.0.0", V2 for "8.0.0" and "9.0.0".
    static Version match_version(const std::vector<std::string>& offered);
};

}  // namespace sonorix::signaling
