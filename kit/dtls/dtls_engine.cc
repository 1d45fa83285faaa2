/*
 * Runs a DTLS handshake and record layer in memory between two BIOs: OnPacket puts the records
 * that pass the filter into one and drives OpenSSL, whose writes pile up in outgoing_ until
 * FlushOutput hands them to the owner. A null ssl_ marks a failed construction, which Start
 * reports. handshake_done_ says that OpenSSL has finished, while the connected state also needs
 * the peer's certificate to match the remote fingerprint, whichever of the two comes last.
 * SSL_get_error looks at the thread's error queue too, so the queue is cleared before the calls it
 * judges.
 */
#include "kit/dtls/dtls_engine.h"

#include <openssl/err.h>
#include <openssl/srtp.h>

#include <algorithm>
#include <mutex>

#include "kit/base/logging.h"
#include "kit/dtls/dtls_record_filter.h"
#include "kit/dtls/srtp_suites.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/dtls/ssl_identity.h"

namespace webrtc {
namespace {

// ECDHE with AEAD first; CBC suites stay for older peers. RSA suites accept peers whose
// certificate carries an RSA key.
constexpr char kCipherList[] =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";
constexpr char kGroups[] = "X25519:P-256:P-384";

// Double and stop at a minute as RFC 6347 4.2.4.1 says, but start at 100 ms rather than its
// one second: a flight lost while the peer is still starting (a ClientHello that arrives before
// the peer's DTLS is up is common) must not hold the connection up for a second. A spurious
// retransmission on a slow path costs one small flight.
constexpr unsigned int kInitialRetransmitUs = 100'000;
constexpr unsigned int kMaxRetransmitUs = 60'000'000;

// Larger than any DTLS record, so one read takes a whole record.
constexpr size_t kReadBufferSize = 16 * 1024 + 512;

// OpenSSL flushes the BIO after writing a flight and takes a failed flush as a write error, so
// flush must answer 1. The 0 for everything else also means no per-datagram overhead, so the link
// MTU counts as UDP payload.
long BioCtrl(BIO*, int cmd, long, void*) {
    switch (cmd) {
        case BIO_CTRL_FLUSH:
            return 1;
        default:
            return 0;
    }
}

// A BIO whose init flag is not set refuses writes.
int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// A write-only BIO that keeps datagram boundaries: every write OpenSSL makes is one datagram.
const BIO_METHOD* DatagramSinkMethod(int (*write)(BIO*, const char*, int)) {
    // Built once and kept for the life of the process, since BIOs point to it. The write function
    // of the first call stays in force, so every caller must pass the same one.
    static BIO_METHOD* method = [write] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "dtls datagrams");
        BIO_meth_set_write(m, write);
        BIO_meth_set_ctrl(m, BioCtrl);
        BIO_meth_set_create(m, BioCreate);
        return m;
    }();
    return method;
}

// Joins the profile names with colons, the form SSL_CTX_set_tlsext_use_srtp parses, keeping the
// order of preference. An empty result makes the constructor leave SRTP out of the handshake.
std::string SrtpProfileList(const CryptoOptions& options) {
    std::string list;
    for (int suite : options.GetSupportedDtlsSrtpCryptoSuites()) {
        if (!list.empty()) list += ':';
        list += SrtpCryptoSuiteToName(suite);
    }
    return list;
}

}  // namespace

// A failure at any step leaves ssl_ null and returns without a callback; the owner learns of it
// when Start returns false.
DtlsEngine::DtlsEngine(const SSLIdentity& identity, SSLRole role,
                       const CryptoOptions& crypto_options, Callbacks callbacks)
    : role_(role), callbacks_(std::move(callbacks)) {
    ERR_clear_error();
    context_.reset(SSL_CTX_new(DTLS_method()));
    if (!context_) return;
    SSL_CTX* ctx = context_.get();
    const std::string profiles = SrtpProfileList(crypto_options);
    // use_srtp returns 0 on success.
    if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(ctx, identity.certificate()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, identity.private_key()) != 1 ||
        SSL_CTX_set_cipher_list(ctx, kCipherList) != 1 || SSL_CTX_set1_groups_list(ctx, kGroups) != 1 ||
        (!profiles.empty() && SSL_CTX_set_tlsext_use_srtp(ctx, profiles.c_str()) != 0)) {
        context_.reset();
        return;
    }
    // Self-signed certificates are the rule here: the fingerprint check replaces chain checks.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // OpenSSL keeps this pointer, so the engine must stay at one address for as long as the
    // context lives.
    SSL_CTX_set_cert_verify_callback(ctx, &DtlsEngine::VerifyCertificate, this);
    // The sink BIO cannot answer an MTU query, so the MTU is set by hand below. Without tickets
    // and renegotiation the handshake keeps to the messages the record filter lets through, and
    // the cipher suite it caches stays valid.
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
    SSL_CTX_set_read_ahead(ctx, 1);

    ssl_.reset(SSL_new(ctx));
    if (!ssl_) return;
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(DatagramSinkMethod(&DtlsEngine::BioWrite));
    if (!in || !out) {
        // Nothing owns the BIOs until SSL_set_bio, so they are freed by hand here; BIO_free
        // accepts null.
        BIO_free(in);
        BIO_free(out);
        ssl_.reset();
        return;
    }
    // An empty memory BIO would otherwise read as end of file, and waiting for the next datagram
    // would look like a broken connection. With -1 it asks for a retry, which HandleSslError takes
    // as no error.
    BIO_set_mem_eof_return(in, -1);
    // BioWrite finds its engine through this pointer, so it must be set before the handshake
    // writes anything.
    BIO_set_data(out, this);
    SSL_set_bio(ssl_.get(), in, out);
    incoming_ = in;
    DTLS_set_link_mtu(ssl_.get(), kDefaultMtu);
    DTLS_set_timer_cb(ssl_.get(), &DtlsEngine::NextTimerUs);
    if (role_ == SSL_CLIENT) {
        SSL_set_connect_state(ssl_.get());
    } else {
        SSL_set_accept_state(ssl_.get());
    }
}

// Sends nothing to the peer; call Close first if it should get a close alert. The members go in
// reverse order, so ssl_, which frees both BIOs, goes before context_.
DtlsEngine::~DtlsEngine() = default;

// Only queues the datagram, so the owner's callback does not run in the middle of an OpenSSL call.
// FlushOutput must follow each call that may write.
int DtlsEngine::BioWrite(BIO* bio, const char* data, int size) {
    auto* engine = static_cast<DtlsEngine*>(BIO_get_data(bio));
    if (size < 0) return -1;
    const auto* bytes = reinterpret_cast<const uint8_t*>(data);
    engine->outgoing_.emplace_back(bytes, bytes + size);
    return size;
}

// OpenSSL passes 0 for the first timer of a flight. The waits run 100, 200, 400 ms and so on up to
// 51.2 s, then stay at 60 s; doubling the cap still fits in 32 bits.
unsigned int DtlsEngine::NextTimerUs(SSL*, unsigned int previous_us) {
    if (previous_us == 0) return kInitialRetransmitUs;
    return std::min(previous_us * 2, kMaxRetransmitUs);
}

int DtlsEngine::VerifyCertificate(X509_STORE_CTX* store, void* arg) {
    auto* engine = static_cast<DtlsEngine*>(arg);
    X509* certificate = X509_STORE_CTX_get0_cert(store);
    if (!certificate) return 0;
    // The store only lends the certificate, so a reference is taken for peer_certificate_ to own.
    X509_up_ref(certificate);
    engine->peer_certificate_.reset(certificate);
    // Without a fingerprint yet the handshake goes on; the peer is judged when one arrives.
    return !engine->has_remote_fingerprint() || engine->CheckPeer() ? 1 : 0;
}

// Hashes the peer's certificate with the algorithm named by the remote fingerprint, so both must
// be present. A digest that cannot be computed counts as a mismatch.
bool DtlsEngine::CheckPeer() {
    std::vector<uint8_t> digest;
    return ComputeCertificateDigest(remote_algorithm_, peer_certificate_.get(), &digest) &&
           digest == remote_digest_;
}

bool DtlsEngine::SetRemoteFingerprint(std::string_view algorithm, const uint8_t* digest,
                                      size_t size) {
    const size_t expected = DigestLength(algorithm);
    // An unknown algorithm has length 0. Once connected the fingerprint is frozen, so the peer
    // that was accepted cannot be judged by another one afterwards.
    if (expected == 0 || size != expected || state_ == State::kConnected) return false;
    remote_algorithm_ = std::string(algorithm);
    remote_digest_.assign(digest, digest + size);
    // The handshake finished first and was waiting for this. The return value speaks only of the
    // fingerprint: a peer that does not match still gives true, and the state turns to failed.
    if (handshake_done_ && state_ == State::kConnecting) {
        SetState(CheckPeer() ? State::kConnected : State::kFailed);
    }
    return true;
}

bool DtlsEngine::Start() {
    if (!ssl_ || state_ != State::kNew) return false;
    SetState(State::kConnecting);
    // A server has nothing to send yet; its handshake moves when OnPacket brings the ClientHello.
    if (role_ == SSL_CLIENT) ContinueHandshake();
    return state_ != State::kFailed;
}

void DtlsEngine::OnPacket(const uint8_t* data, size_t size) {
    // Datagrams that arrive before Start are dropped, and the peer has to retransmit them.
    if (!ssl_ || state_ == State::kNew || state_ == State::kClosed || state_ == State::kFailed) {
        return;
    }
    filtered_.clear();
    if (FilterDtlsRecords({data, size}, ReadContext(), filtered_) > 0) {
        RTC_LOG(LS_VERBOSE) << "Dropped DTLS records that cannot come from the peer";
    }
    if (filtered_.empty()) return;
    const int length = static_cast<int>(filtered_.size());
    if (BIO_write(incoming_, filtered_.data(), length) != length) return;
    if (handshake_done_) {
        ReadApplicationData();
    } else {
        ContinueHandshake();
    }
    // Whatever the record layer did not take belongs to no later datagram.
    (void)BIO_reset(incoming_);
}

// Describes what is known before the current datagram is read. The suite is cached the first time
// OpenSSL can name it, and until then the filter passes no protected record.
DtlsReadContext DtlsEngine::ReadContext() {
    // The suite is known once the hellos are through; it never changes afterwards.
    if (!protected_shape_) {
        const SSL_CIPHER* cipher = SSL_get_pending_cipher(ssl_.get());
        if (cipher) protected_shape_ = ProtectedRecordShapeOf(cipher);
    }
    DtlsReadContext context;
    context.peer_is_server = role_ == SSL_CLIENT;
    context.handshake_done = handshake_done_;
    context.protected_shape = protected_shape_;
    return context;
}

std::optional<int64_t> DtlsEngine::TimeUntilRetransmitMs() const {
    if (!ssl_ || state_ != State::kConnecting) return std::nullopt;
    struct timeval remaining {};
    if (DTLSv1_get_timeout(ssl_.get(), &remaining) != 1) return std::nullopt;
    // Rounded up, so that 1 s and 1500 us give 1002 ms. Rounding down could return 0 with time
    // still left and wake the owner before the timer has expired.
    return static_cast<int64_t>(remaining.tv_sec) * 1000 + (remaining.tv_usec + 999) / 1000;
}

void DtlsEngine::OnRetransmitTimeout() {
    if (!ssl_ || state_ != State::kConnecting) return;
    ERR_clear_error();
    // Returns 0 when the timer has not expired yet, so an early call changes nothing.
    if (DTLSv1_handle_timeout(ssl_.get()) < 0) {
        SetState(State::kFailed);
    }
    FlushOutput();
}

void DtlsEngine::ContinueHandshake() {
    ERR_clear_error();
    const int result = SSL_do_handshake(ssl_.get());
    // Sent before the result is examined: a handshake that waits for the peer has just written a
    // flight, and one that failed may have written an alert.
    FlushOutput();
    if (result != 1) {
        HandleSslError(result);
        return;
    }
    handshake_done_ = true;
    // Also the place where a fingerprint set after the verify callback ran is judged. With none
    // set, the engine stays connecting until SetRemoteFingerprint decides.
    if (has_remote_fingerprint()) {
        // The verify callback has already compared the certificate; compare again in case the
        // peer sent none and OpenSSL let it through.
        SetState(peer_certificate_ && CheckPeer() ? State::kConnected : State::kFailed);
    }
    // Records that followed the Finished message in the same datagram.
    if (state_ == State::kConnected || state_ == State::kConnecting) ReadApplicationData();
}

// Reads until OpenSSL runs dry, since one datagram may hold several records and OnPacket discards
// what is left in the BIO.
void DtlsEngine::ReadApplicationData() {
    uint8_t buffer[kReadBufferSize];
    for (;;) {
        ERR_clear_error();
        const int result = SSL_read(ssl_.get(), buffer, sizeof(buffer));
        // Reading can write as well, for instance when the peer repeats its last flight and ours
        // must be sent again.
        FlushOutput();
        if (result <= 0) {
            HandleSslError(result);
            return;
        }
        // Tested for each record: data that comes before the peer is accepted is decrypted and
        // dropped, and a callback that closes the engine gets no more.
        if (state_ == State::kConnected && callbacks_.application_data) {
            callbacks_.application_data(buffer, static_cast<size_t>(result));
        }
    }
}

// Wanting to read or write is the normal pause until the next datagram or time-out. A close alert
// from the peer closes the engine, and any other error is final.
void DtlsEngine::HandleSslError(int result) {
    switch (SSL_get_error(ssl_.get(), result)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return;
        case SSL_ERROR_ZERO_RETURN:
            SetState(State::kClosed);
            return;
        default:
            SetState(State::kFailed);
            return;
    }
}

int DtlsEngine::SendApplicationData(const uint8_t* data, size_t size) {
    if (state_ != State::kConnected) return -1;
    ERR_clear_error();
    const int result = SSL_write(ssl_.get(), data, static_cast<int>(size));
    FlushOutput();
    // A failed write is reported only by the -1; the engine stays connected.
    return result > 0 ? result : -1;
}

void DtlsEngine::Close() {
    if (!ssl_ || state_ == State::kClosed || state_ == State::kFailed) return;
    // SSL_shutdown is an error during a handshake, so an unfinished one is dropped without an
    // alert. The alert goes out before the state change is reported, and no answer is awaited.
    if (handshake_done_) {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        FlushOutput();
    }
    SetState(State::kClosed);
}

bool DtlsEngine::GetSrtpCryptoSuite(int* crypto_suite) const {
    if (state_ != State::kConnected) return false;
    SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_.get());
    // Null when the two sides agreed on no SRTP profile; the output is then left untouched.
    if (!profile) return false;
    *crypto_suite = static_cast<int>(profile->id);
    return true;
}

bool DtlsEngine::GetSslCipherSuite(int* cipher_suite) const {
    if (state_ != State::kConnected) return false;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
    if (!cipher) return false;
    *cipher_suite = SSL_CIPHER_get_protocol_id(cipher);
    return true;
}

std::optional<std::string> DtlsEngine::GetTlsCipherSuiteName() const {
    if (state_ != State::kConnected) return std::nullopt;
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl_.get());
    if (!cipher) return std::nullopt;
    // The standard name, not the one in kCipherList: ECDHE-ECDSA-AES128-GCM-SHA256 is returned as
    // TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256.
    return std::string(SSL_CIPHER_standard_name(cipher));
}

bool DtlsEngine::GetSslVersionBytes(int* version) const {
    if (state_ != State::kConnected) return false;
    *version = SSL_version(ssl_.get());
    return true;
}

uint16_t DtlsEngine::GetSslGroupId() const {
    if (state_ != State::kConnected) return 0;
    // RFC 8422 5.1.1 and RFC 7919 for the numbers.
    switch (SSL_get_negotiated_group(ssl_.get())) {
        case NID_X9_62_prime256v1:
            return 23;
        case NID_secp384r1:
            return 24;
        case NID_secp521r1:
            return 25;
        case NID_X25519:
            return 29;
        case NID_X448:
            return 30;
        default:
            return 0;
    }
}

uint16_t DtlsEngine::GetSslPeerSignatureAlgorithm() const {
    if (state_ != State::kConnected) return 0;
    int key_type = NID_undef;
    int digest = NID_undef;
    if (SSL_get_peer_signature_type_nid(ssl_.get(), &key_type) != 1) return 0;
    // The result is not needed: if there is no digest it stays NID_undef and by_hash returns 0.
    // The EdDSA schemes below do not depend on it. An EC key with SHA-256 gives 0x0403.
    SSL_get_peer_signature_nid(ssl_.get(), &digest);
    // RFC 8446 4.2.3; the schemes of TLS 1.2 are its hash and signature bytes (RFC 5246 7.4.1.4.1).
    auto by_hash = [digest](uint16_t sha1, uint16_t sha256, uint16_t sha384,
                            uint16_t sha512) -> uint16_t {
        switch (digest) {
            case NID_sha1:
                return sha1;
            case NID_sha256:
                return sha256;
            case NID_sha384:
                return sha384;
            case NID_sha512:
                return sha512;
            default:
                return 0;
        }
    };
    switch (key_type) {
        case EVP_PKEY_EC:
            return by_hash(0x0203, 0x0403, 0x0503, 0x0603);
        case EVP_PKEY_RSA:
            return by_hash(0x0201, 0x0401, 0x0501, 0x0601);
        case EVP_PKEY_RSA_PSS: {
            // rsa_pss_rsae_* for a certificate with an rsaEncryption key, rsa_pss_pss_* for one
            // with an RSASSA-PSS key.
            const bool pss_key =
                peer_certificate_ && X509_get0_pubkey(peer_certificate_.get()) &&
                EVP_PKEY_get_id(X509_get0_pubkey(peer_certificate_.get())) == EVP_PKEY_RSA_PSS;
            return pss_key ? by_hash(0, 0x0809, 0x080a, 0x080b)
                           : by_hash(0, 0x0804, 0x0805, 0x0806);
        }
        case EVP_PKEY_ED25519:
            return 0x0807;
        case EVP_PKEY_ED448:
            return 0x0808;
        default:
            return 0;
    }
}

bool DtlsEngine::ExportKeyingMaterial(std::string_view label, uint8_t* out, size_t size) const {
    if (state_ != State::kConnected) return false;
    ERR_clear_error();
    // The last three arguments leave the context out altogether, which in TLS 1.2 yields other
    // bytes than an empty context would.
    return SSL_export_keying_material(ssl_.get(), out, size, label.data(), label.size(), nullptr,
                                      0, 0) == 1;
}

void DtlsEngine::FlushOutput() {
    std::vector<std::vector<uint8_t>> packets;
    // Swapped out first, so that a send_packet callback that calls back into the engine fills a
    // fresh queue and does not disturb this loop.
    packets.swap(outgoing_);
    for (const auto& packet : packets) {
        if (callbacks_.send_packet) callbacks_.send_packet(packet.data(), packet.size());
    }
}

void DtlsEngine::SetState(State state) {
    if (state_ == state) return;
    // Stored before the callback, so that state() already gives the new value inside it.
    state_ = state;
    if (callbacks_.state_changed) callbacks_.state_changed(state);
}

}  // namespace webrtc
