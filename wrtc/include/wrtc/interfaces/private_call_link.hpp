// What a private call asks of its media connection beyond NetworkInterface: its own ICE
// credentials and DTLS fingerprint to send to the peer, the peer's to apply, and the content
// negotiation whose offers and answers the call carries over its encrypted signaling. The
// private-call connection implements it; the call reaches it through a dynamic cast of its
// connection, so that a call can also be driven over another transport.
#pragma once

#include <memory>
#include <string>
#include <wrtc/interfaces/content_negotiation.hpp>
#include <wrtc/models/ice_candidate.hpp>

#include "kit/dtls/ssl_fingerprint.h"

namespace wrtc::interfaces {

class PrivateCallLink {
public:
    using NegotiationContents = ContentNegotiationContext::NegotiationContents;

    PrivateCallLink() = default;
    PrivateCallLink(const PrivateCallLink&) = delete;
    PrivateCallLink& operator=(const PrivateCallLink&) = delete;
    virtual ~PrivateCallLink() = default;

    // Null before the connection is open. Read on the network thread.
    virtual std::unique_ptr<webrtc::SSLFingerprint> local_fingerprint() const = 0;
    virtual models::PeerIceParameters local_ice_parameters() = 0;
    // `setup` is the peer's DTLS setup text ("actpass", "active", "passive"); a null fingerprint
    // applies the ICE credentials only. Repeats of what was applied last change nothing.
    virtual void set_remote_params(models::PeerIceParameters parameters,
                                   std::unique_ptr<webrtc::SSLFingerprint> fingerprint,
                                   const std::string& setup) = 0;
    // The offer to send, or null when nothing is to be offered.
    virtual std::unique_ptr<NegotiationContents> get_pending_offer() const = 0;
    // Applies the peer's offer or answer; returns the answer to send back, or null.
    virtual std::unique_ptr<NegotiationContents> set_pending_answer(
        std::unique_ptr<NegotiationContents> answer) = 0;
    // Makes, keeps or drops the media channels the negotiation agreed on.
    virtual void create_channels() = 0;
    // The call is handed over to a conference call rather than ended: closing the connection
    // afterwards lets its transport go without telling the peer the call ended, so that the
    // peer's call stays to be handed over too (or ends by its own time-out). Any thread.
    virtual void hand_over() = 0;
};

}  // namespace wrtc::interfaces
