/*
 * Gives transport descriptions value semantics although the fingerprint sits in a unique_ptr: each
 * copy owns its own fingerprint, or has none. The copy constructor delegates to the main
 * constructor, which does the cloning.
 */
#include "kit/pc/transport_description.h"

#include <utility>

namespace webrtc {
namespace {

std::unique_ptr<SSLFingerprint> CopyOf(const SSLFingerprint* fingerprint) {
    return fingerprint ? std::make_unique<SSLFingerprint>(*fingerprint) : nullptr;
}

}  // namespace

TransportDescription::TransportDescription(std::string ice_ufrag, std::string ice_pwd,
                                           IceMode ice_mode, ConnectionRole role,
                                           const SSLFingerprint* fingerprint)
    : ice_ufrag(std::move(ice_ufrag)),
      ice_pwd(std::move(ice_pwd)),
      ice_mode(ice_mode),
      connection_role(role),
      identity_fingerprint(CopyOf(fingerprint)) {}

TransportDescription::TransportDescription(const TransportDescription& other)
    : TransportDescription(other.ice_ufrag, other.ice_pwd, other.ice_mode, other.connection_role,
                           other.identity_fingerprint.get()) {}

TransportDescription& TransportDescription::operator=(const TransportDescription& other) {
    // The copy is made first and then moved in by the defaulted move assignment, so a copy that
    // throws leaves this object unchanged.
    if (this != &other) *this = TransportDescription(other);
    return *this;
}

}  // namespace webrtc
