/*
 * Builds local transport descriptions for offers and answers. Both public paths only settle the
 * DTLS role, then share Create, which adds the certificate fingerprint and the ICE credentials.
 * The certificate must be set before either is called, and failures come back as errors, not as
 * half-filled descriptions.
 */
#include "kit/pc/transport_description_factory.h"

#include "kit/base/random.h"

namespace webrtc {

RTCErrorOr<TransportDescription> TransportDescriptionFactory::CreateOffer(
    const TransportOptions& options, const TransportDescription* current) const {
    return Create(options, current, CONNECTIONROLE_ACTPASS);
}

RTCErrorOr<TransportDescription> TransportDescriptionFactory::CreateAnswer(
    const TransportDescription& offer, const TransportOptions& options,
    const TransportDescription* current) const {
    if (!offer.identity_fingerprint) {
        return RTCError(RTCErrorType::INVALID_PARAMETER,
                        "The offer has no DTLS fingerprint; unencrypted transports are refused");
    }
    ConnectionRole role = CONNECTIONROLE_NONE;
    switch (offer.connection_role) {
        case CONNECTIONROLE_ACTPASS:
            // Only a settled role is carried over. If the current role is active, the answer stays
            // active even with prefer_passive_role set; a current "actpass" or none falls through
            // to the preference.
            if (current && (current->connection_role == CONNECTIONROLE_ACTIVE ||
                            current->connection_role == CONNECTIONROLE_PASSIVE)) {
                role = current->connection_role;
            } else {
                role = options.prefer_passive_role ? CONNECTIONROLE_PASSIVE : CONNECTIONROLE_ACTIVE;
            }
            break;
        // The answer takes the opposite of a fixed role, so that exactly one side opens the
        // handshake.
        case CONNECTIONROLE_ACTIVE:
            role = CONNECTIONROLE_PASSIVE;
            break;
        // An offer without "a=setup" is active (the default of RFC 4145).
        case CONNECTIONROLE_NONE:
            role = CONNECTIONROLE_PASSIVE;
            break;
        case CONNECTIONROLE_PASSIVE:
            role = CONNECTIONROLE_ACTIVE;
            break;
        case CONNECTIONROLE_HOLDCONN:
            return RTCError(RTCErrorType::INVALID_PARAMETER,
                            "The offer's DTLS role \"holdconn\" cannot be answered");
    }
    return Create(options, current, role);
}

RTCErrorOr<TransportDescription> TransportDescriptionFactory::Create(
    const TransportOptions& options, const TransportDescription* current,
    ConnectionRole role) const {
    if (!certificate_) {
        return RTCError(RTCErrorType::INTERNAL_ERROR, "No certificate for the DTLS fingerprint");
    }
    std::unique_ptr<SSLFingerprint> fingerprint =
        SSLFingerprint::CreateFromCertificate(*certificate_);
    if (!fingerprint) {
        return RTCError(RTCErrorType::INTERNAL_ERROR,
                        "Cannot compute the fingerprint of the certificate");
    }
    TransportDescription description;
    // The ufrag and password are reused or replaced as a pair, since a peer checks them together.
    // A current description with an empty ufrag has nothing to keep and gets new ones.
    if (current && !options.ice_restart && !current->ice_ufrag.empty()) {
        description.ice_ufrag = current->ice_ufrag;
        description.ice_pwd = current->ice_pwd;
    } else {
        description.ice_ufrag = CreateRandomString(kIceUfragLength);
        description.ice_pwd = CreateRandomString(kIcePwdLength);
    }
    description.ice_mode = ICEMODE_FULL;
    description.connection_role = role;
    description.identity_fingerprint = std::move(fingerprint);
    return description;
}

}  // namespace webrtc
