/*
 * Generates, loads, shares and serialises a private key together with its certificate. Create
 * makes a key and has it sign its own certificate, while CreateFromPem parses both and checks that
 * they belong together. Either way the constructor is reached only with two non-null objects,
 * which the exporting methods rely on. Owning pointers hold the OpenSSL objects throughout, so an
 * early return releases whatever was made so far.
 */
#include "kit/dtls/ssl_identity.h"

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <ctime>

namespace webrtc {
namespace {

constexpr char kCertificateCommonName[] = "WebRTC";
// Backdating absorbs clock differences between the peers.
constexpr int64_t kCertificateBackdateSeconds = 24 * 60 * 60;

EvpPkeyPtr GenerateP256Key() { return EvpPkeyPtr(EVP_EC_gen("P-256")); }

bool SetRandomSerial(X509* cert) {
    uint8_t bytes[8];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return false;
    // BN_bin2bn reads big-endian, so this byte holds the top bit; clearing it leaves 63 random
    // bits.
    bytes[0] &= 0x7f;  // a positive serial
    std::unique_ptr<BIGNUM, OpenSslDeleter<BN_free>> bn(BN_bin2bn(bytes, sizeof(bytes), nullptr));
    // The number is written into the serial object that the certificate already owns, so nothing
    // has to be handed over.
    return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

X509Ptr MakeSelfSigned(EVP_PKEY* key, int64_t lifetime_seconds) {
    X509Ptr cert(X509_new());
    // X.509 versions count from zero: 2 means v3.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !SetRandomSerial(cert.get())) {
        return nullptr;
    }
    // The setters copy the name, so this one is freed on return. Subject and issuer are equal
    // because the certificate is self-signed.
    std::unique_ptr<X509_NAME, OpenSslDeleter<X509_NAME_free>> name(X509_NAME_new());
    if (!name ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(kCertificateCommonName),
                                   -1, -1, 0) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 ||
        X509_set_issuer_name(cert.get(), name.get()) != 1) {
        return nullptr;
    }
    // Both ends of the validity come from one clock reading: a lifetime of 3600 spans 86400 + 3600
    // = 90000 seconds. Signing comes last because the signature covers every field set before it;
    // X509_sign returns the signature's size, hence the test for <= 0.
    time_t now = time(nullptr);
    if (!X509_time_adj(X509_getm_notBefore(cert.get()), -kCertificateBackdateSeconds, &now) ||
        !X509_time_adj(X509_getm_notAfter(cert.get()), lifetime_seconds, &now) ||
        X509_set_pubkey(cert.get(), key) != 1 || X509_sign(cert.get(), key, EVP_sha256()) <= 0) {
        return nullptr;
    }
    return cert;
}

}  // namespace

SSLIdentity::SSLIdentity(EvpPkeyPtr key, X509Ptr certificate)
    : key_(std::move(key)), certificate_(std::move(certificate)) {}

std::unique_ptr<SSLIdentity> SSLIdentity::Create(const KeyParams& params,
                                                 int64_t lifetime_seconds) {
    if (!params.IsValid() || lifetime_seconds <= 0) return nullptr;
    EvpPkeyPtr key = GenerateP256Key();
    if (!key) return nullptr;
    X509Ptr cert = MakeSelfSigned(key.get(), lifetime_seconds);
    if (!cert) return nullptr;
    return std::unique_ptr<SSLIdentity>(new SSLIdentity(std::move(key), std::move(cert)));
}

std::unique_ptr<SSLIdentity> SSLIdentity::CreateFromPem(const std::string& private_key_pem,
                                                        const std::string& certificate_pem) {
    // The BIOs read the strings in place without copying, so both strings must outlive them.
    BioPtr key_bio(BIO_new_mem_buf(private_key_pem.data(), static_cast<int>(private_key_pem.size())));
    BioPtr cert_bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
    if (!key_bio || !cert_bio) return nullptr;
    EvpPkeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    X509Ptr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    if (!key || !cert || X509_check_private_key(cert.get(), key.get()) != 1) return nullptr;
    return std::unique_ptr<SSLIdentity>(new SSLIdentity(std::move(key), std::move(cert)));
}

std::unique_ptr<SSLIdentity> SSLIdentity::Clone() const {
    // Clone shares the key and certificate instead of duplicating them. Each new owning pointer
    // will release one reference, so one is added first; without it the objects would be freed
    // twice.
    EVP_PKEY_up_ref(key_.get());
    X509_up_ref(certificate_.get());
    return std::unique_ptr<SSLIdentity>(
        new SSLIdentity(EvpPkeyPtr(key_.get()), X509Ptr(certificate_.get())));
}

std::vector<uint8_t> SSLIdentity::CertificateDer() const {
    // The first call only measures. The second writes and advances the pointer it is given, which
    // is why `out` is a separate variable.
    const int length = i2d_X509(certificate_.get(), nullptr);
    if (length <= 0) return {};
    std::vector<uint8_t> der(static_cast<size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(certificate_.get(), &out);
    return der;
}

std::string SSLIdentity::CertificatePem() const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate_.get()) != 1) return "";
    char* data = nullptr;
    // The data still belongs to the BIO and has no terminating zero, so it is copied by length
    // before the BIO goes away.
    const long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(length));
}

int64_t SSLIdentity::CertificateExpirationMs() const {
    struct tm expiry {};
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate_.get()), &expiry) != 1) return -1;
    // The certificate's time is UTC, so timegm is used; mktime would apply the local time zone.
    return static_cast<int64_t>(timegm(&expiry)) * 1000;
}

}  // namespace webrtc
