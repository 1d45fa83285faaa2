#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "kit/base/ref_count.h"
#include "kit/base/scoped_refptr.h"
#include "kit/dtls/ssl_identity.h"

namespace webrtc {

// A DTLS identity shared by reference: the key pair and certificate one endpoint presents.
class RTCCertificate : public RefCountInterface {
public:
    static scoped_refptr<RTCCertificate> Create(std::unique_ptr<SSLIdentity> identity);

    const SSLIdentity* identity() const { return identity_.get(); }
    // Milliseconds since the epoch after which the certificate is no longer valid.
    uint64_t Expires() const;
    bool HasExpired(uint64_t now_ms) const { return now_ms >= Expires(); }

protected:
    explicit RTCCertificate(std::unique_ptr<SSLIdentity> identity);
    ~RTCCertificate() override;

private:
    std::unique_ptr<SSLIdentity> identity_;
};

class RTCCertificateGenerator {
public:
    // The lifetime of a certificate generated without an expiry: 30 days.
    static constexpr uint64_t kDefaultCertificateLifetimeMs = 30ull * 24 * 60 * 60 * 1000;

    // A new self-signed certificate, synchronously; null when `key_params` is not supported.
    // `expires_ms` is the lifetime from now.
    static scoped_refptr<RTCCertificate> GenerateCertificate(
        const KeyParams& key_params, const std::optional<uint64_t>& expires_ms);
};

}  // namespace webrtc
