// The transport attributes of a media section: ICE credentials and mode, the DTLS role and the
// certificate fingerprint.
#pragma once

#include <memory>
#include <string>

#include "kit/dtls/ssl_fingerprint.h"
#include "kit/p2p/ice_parameters.h"

namespace webrtc {

// The "a=setup" attribute (RFC 4145, RFC 5763): who opens the DTLS connection.
enum ConnectionRole {
    CONNECTIONROLE_NONE,
    CONNECTIONROLE_ACTIVE,
    CONNECTIONROLE_PASSIVE,
    CONNECTIONROLE_ACTPASS,
    CONNECTIONROLE_HOLDCONN,
};

struct TransportDescription {
    TransportDescription() = default;
    // Copies `fingerprint` when there is one.
    TransportDescription(std::string ice_ufrag, std::string ice_pwd, IceMode ice_mode,
                         ConnectionRole role, const SSLFingerprint* fingerprint);
    TransportDescription(const TransportDescription& other);
    TransportDescription& operator=(const TransportDescription& other);
    TransportDescription(TransportDescription&&) = default;
    TransportDescription& operator=(TransportDescription&&) = default;

    std::string ice_ufrag;
    std::string ice_pwd;
    IceMode ice_mode = ICEMODE_FULL;
    ConnectionRole connection_role = CONNECTIONROLE_NONE;
    std::unique_ptr<SSLFingerprint> identity_fingerprint;
};

struct TransportInfo {
    TransportInfo(std::string content_name, TransportDescription description)
        : content_name(std::move(content_name)), description(std::move(description)) {}

    std::string content_name;
    TransportDescription description;
};

}  // namespace webrtc
