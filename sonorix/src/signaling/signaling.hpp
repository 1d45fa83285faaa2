// Choosing the signaling protocol of a private call from the versions the peer offers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <wrtc/utils/safe_thread.hpp>

#include "kit/base/environment.h"
#include "signaling/crypto/encryption_key.hpp"
#include "signaling/signaling_interface.hpp"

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

    // The initialized channel of that generation: over SCTP with compression when the version
    // has the bit of V3, else the legacy transport (which needs no environment). `onEmitData`
    // receives each outgoing packet for the host, `onSignalData` the messages of each incoming
    // packet, on the signaling thread.
    static std::shared_ptr<SignalingInterface> create(
        Version version, const wrtc::utils::SafeThread& networkThread,
        const wrtc::utils::SafeThread& signalingThread, const webrtc::Environment& env,
        const crypto::EncryptionKey& key, SignalingInterface::EmitFunction onEmitData,
        SignalingInterface::ReceiveFunction onSignalData);
};

}  // namespace sonorix::signaling
