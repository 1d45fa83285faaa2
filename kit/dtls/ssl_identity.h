#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/dtls/openssl_ptr.h"

namespace webrtc {

enum KeyType { KT_RSA = 0, KT_ECDSA = 1, KT_DEFAULT = KT_ECDSA };
enum ECCurve { EC_NIST_P256 = 0 };

// What key a certificate is generated with. Only ECDSA on P-256 is supported.
class KeyParams {
public:
    explicit KeyParams(KeyType type = KT_DEFAULT) : type_(type) {}
    static KeyParams ECDSA(ECCurve curve = EC_NIST_P256) {
        KeyParams params(KT_ECDSA);
        params.curve_ = curve;
        return params;
    }
    KeyType type() const { return type_; }
    ECCurve curve() const { return curve_; }
    bool IsValid() const { return type_ == KT_ECDSA && curve_ == EC_NIST_P256; }

private:
    KeyType type_;
    ECCurve curve_ = EC_NIST_P256;
};

// A key pair with its self-signed X.509 certificate, as one DTLS endpoint presents it.
class SSLIdentity {
public:
    // A fresh ECDSA P-256 key and a self-signed SHA-256 certificate valid from a day ago for
    // `lifetime_seconds`. Null when the parameters are not supported or OpenSSL fails.
    static std::unique_ptr<SSLIdentity> Create(const KeyParams& params, int64_t lifetime_seconds);
    // From PEM texts of a private key and its certificate; null when they do not parse or match.
    static std::unique_ptr<SSLIdentity> CreateFromPem(const std::string& private_key_pem,
                                                      const std::string& certificate_pem);

    std::unique_ptr<SSLIdentity> Clone() const;

    EVP_PKEY* private_key() const { return key_.get(); }
    X509* certificate() const { return certificate_.get(); }
    std::vector<uint8_t> CertificateDer() const;
    std::string CertificatePem() const;
    // Expiry of the certificate in milliseconds since the epoch.
    int64_t CertificateExpirationMs() const;

private:
    SSLIdentity(EvpPkeyPtr key, X509Ptr certificate);

    EvpPkeyPtr key_;
    X509Ptr certificate_;
};

}  // namespace webrtc
