/*
 * Turns certificates into digests, and digests into the colon-separated hex text used in signaling
 * and back. Hashing, parsing and length lookup resolve the algorithm name through one table, so an
 * unlisted name ends as false, null or 0. Create hashes the certificate of an identity, while
 * CreateFromRfc4572 only decodes text and sees no certificate; both yield the same struct, so the
 * two can be compared.
 */
#include "kit/dtls/ssl_fingerprint.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include "kit/dtls/ssl_identity.h"

namespace webrtc {
namespace {

// The nid lets a row be found from a certificate's signature as well as from its SDP name.
struct DigestName {
    const char* sdp_name;
    const EVP_MD* (*md)();
    int nid;
};

constexpr DigestName kDigests[] = {
    {kDigestSha1, EVP_sha1, NID_sha1},       {kDigestSha224, EVP_sha224, NID_sha224},
    {kDigestSha256, EVP_sha256, NID_sha256}, {kDigestSha384, EVP_sha384, NID_sha384},
    {kDigestSha512, EVP_sha512, NID_sha512},
};

// The match is exact and case-sensitive, so "SHA-256" finds nothing. The result points into the
// static table and needs no release.
const DigestName* FindDigest(std::string_view algorithm) {
    for (const auto& digest : kDigests) {
        if (algorithm == digest.sdp_name) return &digest;
    }
    return nullptr;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The digest named by the certificate's signature algorithm; sha-256 when it names none we use.
std::string SignatureDigestName(X509* certificate) {
    // OpenSSL splits a combined signature id into digest and key type: ecdsa-with-SHA256 gives
    // NID_sha256, hence "sha-256". Ed25519 has no separate digest and takes the fallback.
    int digest_nid = NID_undef;
    int key_nid = NID_undef;
    if (OBJ_find_sigid_algs(X509_get_signature_nid(certificate), &digest_nid, &key_nid) == 1) {
        for (const auto& digest : kDigests) {
            if (digest.nid == digest_nid) return digest.sdp_name;
        }
    }
    return kDigestSha256;
}

}  // namespace

size_t DigestLength(std::string_view algorithm) {
    const DigestName* digest = FindDigest(algorithm);
    return digest ? static_cast<size_t>(EVP_MD_get_size(digest->md())) : 0;
}

bool ComputeCertificateDigest(std::string_view algorithm, X509* certificate,
                              std::vector<uint8_t>* digest) {
    const DigestName* name = FindDigest(algorithm);
    if (!name || !certificate) return false;
    unsigned char buffer[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The buffer has room for OpenSSL's largest digest. The caller's vector is assigned only after
    // success, so a failure leaves it as it was.
    if (X509_digest(certificate, name->md(), buffer, &length) != 1) return false;
    digest->assign(buffer, buffer + length);
    return true;
}

SSLFingerprint::SSLFingerprint(std::string_view algorithm, std::vector<uint8_t> digest)
    : algorithm(algorithm), digest(std::move(digest)) {}

std::unique_ptr<SSLFingerprint> SSLFingerprint::Create(std::string_view algorithm,
                                                       const SSLIdentity& identity) {
    std::vector<uint8_t> digest;
    if (!ComputeCertificateDigest(algorithm, identity.certificate(), &digest)) return nullptr;
    return std::make_unique<SSLFingerprint>(algorithm, std::move(digest));
}

std::unique_ptr<SSLFingerprint> SSLFingerprint::CreateFromRfc4572(std::string_view algorithm,
                                                                  std::string_view fingerprint) {
    // For sha-256 the length is 32, so the text must have 32 * 3 - 1 = 95 characters. Zero is
    // tested separately because 0 * 3 - 1 would wrap around in size_t.
    const size_t length = DigestLength(algorithm);
    // Exactly `length` pairs separated by single colons.
    if (length == 0 || fingerprint.size() != length * 3 - 1) return nullptr;
    std::vector<uint8_t> digest;
    digest.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        // Pair i starts at 3 * i with its colon just before: the last sha-256 pair, i = 31, reads
        // 93 and 94, the end of the 95 characters.
        const size_t at = i * 3;
        if (i > 0 && fingerprint[at - 1] != ':') return nullptr;
        const int high = HexValue(fingerprint[at]);
        const int low = HexValue(fingerprint[at + 1]);
        if (high < 0 || low < 0) return nullptr;
        // Shift binds tighter than or: "AB" gives 10 << 4 | 11 = 171.
        digest.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return std::make_unique<SSLFingerprint>(algorithm, std::move(digest));
}

std::string SSLFingerprint::GetRfc4572Fingerprint() const {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    for (size_t i = 0; i < digest.size(); ++i) {
        if (i > 0) text.push_back(':');
        text.push_back(kHex[digest[i] >> 4]);
        text.push_back(kHex[digest[i] & 0x0f]);
    }
    return text;
}

std::string CertificateFingerprintAlgorithm(X509* certificate) {
    return SignatureDigestName(certificate);
}

}  // namespace webrtc
