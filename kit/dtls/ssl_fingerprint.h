#pragma once

#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace webrtc {

class RTCCertificate;
class SSLIdentity;

inline constexpr char kDigestSha1[] = "sha-1";
inline constexpr char kDigestSha224[] = "sha-224";
inline constexpr char kDigestSha256[] = "sha-256";
inline constexpr char kDigestSha384[] = "sha-384";
inline constexpr char kDigestSha512[] = "sha-512";

// Length in bytes of a digest named as in SDP fingerprints ("sha-256"), or 0 when unknown.
size_t DigestLength(std::string_view algorithm);
// The digest of the DER form of `certificate`; false for an unknown algorithm.
bool ComputeCertificateDigest(std::string_view algorithm, X509* certificate,
                              std::vector<uint8_t>* digest);

// The fingerprint algorithm a certificate is announced with: the digest of its signature.
std::string CertificateFingerprintAlgorithm(X509* certificate);

// A certificate fingerprint as exchanged in signaling (RFC 4572).
struct SSLFingerprint {
    static std::unique_ptr<SSLFingerprint> Create(std::string_view algorithm,
                                                  const SSLIdentity& identity);
    // Uses the digest of the certificate's signature algorithm (sha-256 for ECDSA-SHA256).
    static std::unique_ptr<SSLFingerprint> CreateFromCertificate(const RTCCertificate& cert);
    // Parses "AB:CD:..." for one of sha-1, sha-224, sha-256, sha-384, sha-512 (names in lower
    // case). Null for an unknown algorithm, an empty or malformed text or a wrong length.
    static std::unique_ptr<SSLFingerprint> CreateFromRfc4572(std::string_view algorithm,
                                                             std::string_view fingerprint);

    SSLFingerprint(std::string_view algorithm, std::vector<uint8_t> digest);

    // Upper-case hex pairs joined by ":".
    std::string GetRfc4572Fingerprint() const;
    bool operator==(const SSLFingerprint& other) const = default;

    std::string algorithm;
    std::vector<uint8_t> digest;
};

}  // namespace webrtc
