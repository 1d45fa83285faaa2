/*
 * Builds reference-counted certificates from an SSLIdentity and derives their expiry and
 * fingerprint. A failed identity creation travels as a null pointer through Create to the caller.
 */
#include "kit/dtls/rtc_certificate.h"

#include <algorithm>

#include "kit/dtls/ssl_fingerprint.h"

namespace webrtc {

// Refusing a null identity here is what lets Expires dereference identity_ without a check.
scoped_refptr<RTCCertificate> RTCCertificate::Create(std::unique_ptr<SSLIdentity> identity) {
    if (!identity) return nullptr;
    return make_ref_counted<RTCCertificate>(std::move(identity));
}

RTCCertificate::RTCCertificate(std::unique_ptr<SSLIdentity> identity)
    : identity_(std::move(identity)) {}

RTCCertificate::~RTCCertificate() = default;

// A negative expiry becomes 0, so HasExpired is then true for whatever time it is given.
uint64_t RTCCertificate::Expires() const {
    const int64_t expires = identity_->CertificateExpirationMs();
    return expires < 0 ? 0 : static_cast<uint64_t>(expires);
}

scoped_refptr<RTCCertificate> RTCCertificateGenerator::GenerateCertificate(
    const KeyParams& key_params, const std::optional<uint64_t>& expires_ms) {
    // The default, 2,592,000,000 ms, becomes 2,592,000 s. A lifetime of 500 ms divides to 0 and is
    // raised to 1 s; 1,999 ms also gives 1 s.
    const uint64_t lifetime_ms = expires_ms.value_or(kDefaultCertificateLifetimeMs);
    // X.509 validity has a resolution of seconds; at least one second.
    const int64_t lifetime_seconds =
        static_cast<int64_t>(std::clamp<uint64_t>(lifetime_ms / 1000, 1, INT32_MAX));
    return RTCCertificate::Create(SSLIdentity::Create(key_params, lifetime_seconds));
}

// The digest algorithm is derived from the certificate itself, not chosen by the caller.
std::unique_ptr<SSLFingerprint> SSLFingerprint::CreateFromCertificate(const RTCCertificate& cert) {
    const SSLIdentity* identity = cert.identity();
    if (!identity) return nullptr;
    return Create(CertificateFingerprintAlgorithm(identity->certificate()), *identity);
}

}  // namespace webrtc
