/*
 * Tests certificate fingerprints, the identities they are computed from and the certificates
 * generated around such identities. Fixture files supply a fixed key and certificate with the
 * expected fingerprint text, while the generation tests make new keys and check their properties
 * through OpenSSL. Creation and parsing report refusal by returning an empty result, so each
 * result is asserted before it is dereferenced.
 */
#include "kit/dtls/ssl_fingerprint.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kit/dtls/rtc_certificate.h"
#include "kit/dtls/ssl_identity.h"

namespace webrtc {
namespace {

// Strips line ends from the tail so that the text can be compared exactly with a computed
// fingerprint. A file that cannot be read gives an empty string, which then fails in the caller's
// checks.
std::string ReadFixture(const std::string& name) {
    std::ifstream in(std::string(KIT_DTLS_FIXTURES) + "/" + name);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

TEST(SSLFingerprintTest, MatchesOpenSslCliForEveryAlgorithm) {
    auto identity = SSLIdentity::CreateFromPem(ReadFixture("key.pem"), ReadFixture("cert.pem"));
    ASSERT_TRUE(identity);
    const std::pair<const char*, const char*> cases[] = {
        {kDigestSha1, "fingerprint.sha1"},     {kDigestSha224, "fingerprint.sha224"},
        {kDigestSha256, "fingerprint.sha256"}, {kDigestSha384, "fingerprint.sha384"},
        {kDigestSha512, "fingerprint.sha512"},
    };
    // Goes both ways for each algorithm: the digest of the certificate must print as the fixture
    // text, and the fixture text must parse back to an equal fingerprint.
    for (const auto& [algorithm, file] : cases) {
        auto fingerprint = SSLFingerprint::Create(algorithm, *identity);
        ASSERT_TRUE(fingerprint) << algorithm;
        EXPECT_EQ(fingerprint->GetRfc4572Fingerprint(), ReadFixture(file)) << algorithm;
        auto parsed = SSLFingerprint::CreateFromRfc4572(algorithm, ReadFixture(file));
        ASSERT_TRUE(parsed) << algorithm;
        EXPECT_EQ(*parsed, *fingerprint) << algorithm;
    }
    EXPECT_EQ(CertificateFingerprintAlgorithm(identity->certificate()), "sha-256");
}

TEST(SSLFingerprintTest, ParsesLowerCaseHex) {
    // The input mixes cases, "ff" beside "AB", and the text written back is upper case throughout.
    auto fingerprint = SSLFingerprint::CreateFromRfc4572(
        "sha-1", "0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9:00:ff:AB:cd");
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->GetRfc4572Fingerprint(),
              "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:00:FF:AB:CD");
    EXPECT_EQ(fingerprint->digest.size(), 20u);
}

TEST(SSLFingerprintTest, RejectsBadInput) {
    // Twenty byte pairs and 19 colons make 59 characters. Cutting it to 56 leaves 19 whole pairs,
    // and cutting it to 58 leaves the last pair with a single digit.
    const std::string sha1 = "0A:1B:2C:3D:4E:5F:60:71:82:93:A4:B5:C6:D7:E8:F9:00:FF:AB:CD";
    const std::pair<const char*, std::string> cases[] = {
        {"md5", sha1},                       // unknown algorithm
        {"SHA-1", sha1},                     // names are lower case
        {"sha-1", ""},                       // empty
        {"sha-256", sha1},                   // length of another algorithm
        {"sha-1", sha1 + ":00"},             // one pair too many
        {"sha-1", sha1.substr(0, 56)},       // one pair short
        {"sha-1", "0A-" + sha1.substr(3)},   // wrong separator
        {"sha-1", "0G" + sha1.substr(2)},    // not hex
        {"sha-1", sha1.substr(0, 58)},       // last pair cut in half
        {"sha-1", "0A1B:" + sha1.substr(6) + ":C"},  // separators misplaced
        {"sha-1", " " + sha1.substr(1)},     // blank
    };
    // Every case must be refused outright; no shortened or partly parsed digest may come back.
    for (const auto& [algorithm, text] : cases) {
        EXPECT_FALSE(SSLFingerprint::CreateFromRfc4572(algorithm, text))
            << algorithm << " " << text;
    }
}

TEST(SSLIdentityTest, GeneratesSelfSignedP256) {
    // The lifetime is in seconds here, as the expiry check below shows, whereas
    // RTCCertificateGenerator takes milliseconds.
    auto identity = SSLIdentity::Create(KeyParams::ECDSA(), 3600);
    ASSERT_TRUE(identity);
    EXPECT_EQ(EVP_PKEY_get_base_id(identity->private_key()), EVP_PKEY_EC);
    char group[32] = {};
    size_t group_length = 0;
    ASSERT_EQ(EVP_PKEY_get_group_name(identity->private_key(), group, sizeof(group), &group_length),
              1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_get_signature_nid(identity->certificate()), NID_ecdsa_with_SHA256);
    // Verifying the certificate with its own key proves it self-signed; the next check proves that
    // the private key belongs to the public key inside it.
    EXPECT_EQ(X509_verify(identity->certificate(), identity->private_key()), 1);
    EXPECT_EQ(X509_check_private_key(identity->certificate(), identity->private_key()), 1);
    const int64_t now_ms = static_cast<int64_t>(time(nullptr)) * 1000;
    // The clock is read after the identity was made and certificate times hold whole seconds, so
    // the expiry is compared within five seconds.
    EXPECT_NEAR(identity->CertificateExpirationMs(), now_ms + 3600 * 1000, 5000);

    // Two identities never share a key or a fingerprint.
    auto other = SSLIdentity::Create(KeyParams::ECDSA(), 3600);
    ASSERT_TRUE(other);
    EXPECT_NE(*SSLFingerprint::Create(kDigestSha256, *identity),
              *SSLFingerprint::Create(kDigestSha256, *other));
    // A clone presents the same certificate.
    auto clone = identity->Clone();
    // Comparing the DER encodings covers the whole certificate, signature included, so a clone
    // that signed a new one would fail.
    EXPECT_EQ(clone->CertificateDer(), identity->CertificateDer());
}

// An RSA key, a lifetime of zero and text that is not PEM must each give an empty result.
TEST(SSLIdentityTest, RefusesUnsupportedParameters) {
    EXPECT_FALSE(SSLIdentity::Create(KeyParams(KT_RSA), 3600));
    EXPECT_FALSE(SSLIdentity::Create(KeyParams::ECDSA(), 0));
    EXPECT_FALSE(SSLIdentity::CreateFromPem("junk", "junk"));
}

TEST(RTCCertificateTest, GeneratesCertificatesWithSha256Fingerprints) {
    // Read once before either certificate is made; the five-second margin of both expiry checks
    // has to cover the time spent generating them.
    const int64_t now_ms = static_cast<int64_t>(time(nullptr)) * 1000;
    // With no lifetime given, the generator falls back to kDefaultCertificateLifetimeMs.
    auto cert = RTCCertificateGenerator::GenerateCertificate(KeyParams(KT_ECDSA), std::nullopt);
    ASSERT_TRUE(cert);
    EXPECT_NEAR(static_cast<double>(cert->Expires()),
                static_cast<double>(now_ms + RTCCertificateGenerator::kDefaultCertificateLifetimeMs),
                5000.0);
    EXPECT_FALSE(cert->HasExpired(static_cast<uint64_t>(now_ms)));
    auto fingerprint = SSLFingerprint::CreateFromCertificate(*cert);
    ASSERT_TRUE(fingerprint);
    EXPECT_EQ(fingerprint->algorithm, "sha-256");
    EXPECT_EQ(fingerprint->digest.size(), 32u);
    // Two digits per byte and a colon between bytes: 32 * 3 - 1 = 95 characters.
    EXPECT_EQ(fingerprint->GetRfc4572Fingerprint().size(), 32u * 3 - 1);
    // The fingerprint taken from the certificate object must equal the one computed directly from
    // the identity it wraps.
    EXPECT_EQ(*fingerprint, *SSLFingerprint::Create("sha-256", *cert->identity()));

    // An explicit lifetime replaces the default: 60'000 ms puts the expiry one minute after
    // now_ms.
    auto short_lived = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), 60'000);
    ASSERT_TRUE(short_lived);
    EXPECT_NEAR(static_cast<double>(short_lived->Expires()), static_cast<double>(now_ms + 60'000),
                5000.0);
    EXPECT_FALSE(RTCCertificateGenerator::GenerateCertificate(KeyParams(KT_RSA), std::nullopt));
}

}  // namespace
}  // namespace webrtc
