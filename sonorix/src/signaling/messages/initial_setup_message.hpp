// The ICE credentials and DTLS fingerprints of one side.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "signaling/messages/message.hpp"

namespace sonorix::signaling::messages {

class InitialSetupMessage final : public Message {
public:
    struct DtlsFingerprint {
        std::string hash;
        std::string setup;
        std::string fingerprint;

        bool operator==(const DtlsFingerprint&) const = default;
    };

    std::string ufrag;
    std::string pwd;
    bool renomination = false;
    std::vector<DtlsFingerprint> fingerprints;

    bytes::binary serialize() const override;
    // Every member is required.
    static std::unique_ptr<InitialSetupMessage> deserialize(bytes::const_span data);
};

}  // namespace sonorix::signaling::messages
