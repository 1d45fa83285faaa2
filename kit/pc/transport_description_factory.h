// Makes the transport attributes of offers and answers: fresh ICE credentials (kept across
// renegotiation unless an ICE restart is asked for), this side's certificate fingerprint, and
// the DTLS role the answer takes.
#pragma once

#include "kit/base/rtc_error.h"
#include "kit/base/scoped_refptr.h"
#include "kit/dtls/rtc_certificate.h"
#include "kit/pc/transport_description.h"

namespace webrtc {

struct TransportOptions {
    bool ice_restart = false;
    // An answer to an "actpass" offer takes the passive role instead of the active one.
    bool prefer_passive_role = false;
};

class TransportDescriptionFactory {
public:
    // Lengths of generated ICE credentials (RFC 8839 asks for at least 4 and 22 characters).
    static constexpr size_t kIceUfragLength = 4;
    static constexpr size_t kIcePwdLength = 24;

    void set_certificate(scoped_refptr<RTCCertificate> certificate) {
        certificate_ = std::move(certificate);
    }
    const scoped_refptr<RTCCertificate>& certificate() const { return certificate_; }

    // Role "actpass". `current` is this side's transport of the section so far, if any. Fails
    // without a certificate: every transport made here is DTLS.
    RTCErrorOr<TransportDescription> CreateOffer(const TransportOptions& options,
                                                 const TransportDescription* current) const;
    // Fails without a certificate, when the offer has no fingerprint, or when the offer's role
    // leaves none for the answer ("holdconn"). An "actpass" offer is answered with the role of
    // `current` when it has one, so renegotiation keeps DTLS roles.
    RTCErrorOr<TransportDescription> CreateAnswer(const TransportDescription& offer,
                                                  const TransportOptions& options,
                                                  const TransportDescription* current) const;

private:
    RTCErrorOr<TransportDescription> Create(const TransportOptions& options,
                                            const TransportDescription* current,
                                            ConnectionRole role) const;

    scoped_refptr<RTCCertificate> certificate_;
};

}  // namespace webrtc
