#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kit/dtls/crypto_options.h"
#include "kit/dtls/dtls_record_filter.h"
#include "kit/dtls/openssl_ptr.h"
#include "kit/dtls/ssl_role.h"

namespace webrtc {

class SSLIdentity;

// One DTLS 1.2 endpoint over OpenSSL, without sockets or threads: the owner feeds it received
// datagrams and retransmission time-outs, and it hands back datagrams to send, decrypted
// application data and state changes through the callbacks, always synchronously from the call
// that caused them. Callbacks must not destroy the engine.
//
// The peer is accepted only once its certificate's digest equals the remote fingerprint: until
// a fingerprint is set the handshake may finish, but the engine stays connecting and drops
// application data; a mismatch fails the engine.
class DtlsEngine {
public:
    enum class State { kNew, kConnecting, kConnected, kClosed, kFailed };

    struct Callbacks {
        std::function<void(const uint8_t* data, size_t size)> send_packet;
        std::function<void(const uint8_t* data, size_t size)> application_data;
        std::function<void(State state)> state_changed;
    };

    // The MTU of the path below, as a UDP payload.
    static constexpr int kDefaultMtu = 1200;

    DtlsEngine(const SSLIdentity& identity, SSLRole role, const CryptoOptions& crypto_options,
               Callbacks callbacks);
    ~DtlsEngine();
    DtlsEngine(const DtlsEngine&) = delete;
    DtlsEngine& operator=(const DtlsEngine&) = delete;

    // False for an algorithm we do not know or a digest of the wrong length, or once the peer has
    // been accepted. Checks the peer's certificate at once when the handshake already has it.
    bool SetRemoteFingerprint(std::string_view algorithm, const uint8_t* digest, size_t size);
    bool has_remote_fingerprint() const { return !remote_digest_.empty(); }

    // Starts the handshake; the client sends its first flight. False when it cannot start.
    bool Start();
    // One datagram whose first byte says DTLS (RFC 7983).
    void OnPacket(const uint8_t* data, size_t size);
    // Time until the next retransmission is due, or none when nothing waits for the peer.
    std::optional<int64_t> TimeUntilRetransmitMs() const;
    // Retransmits the last flight when its timer has expired.
    void OnRetransmitTimeout();

    // Encrypts one application datagram; returns its size or -1 when not connected or too big.
    int SendApplicationData(const uint8_t* data, size_t size);
    // Sends a close alert and moves to closed.
    void Close();

    State state() const { return state_; }
    SSLRole role() const { return role_; }
    bool GetSrtpCryptoSuite(int* crypto_suite) const;
    bool GetSslCipherSuite(int* cipher_suite) const;
    std::optional<std::string> GetTlsCipherSuiteName() const;
    bool GetSslVersionBytes(int* version) const;
    // The key-exchange group (a TLS NamedGroup) and the scheme the peer signed its handshake
    // with (a TLS SignatureScheme), as IANA numbers them; 0 before connect or when unknown.
    uint16_t GetSslGroupId() const;
    uint16_t GetSslPeerSignatureAlgorithm() const;
    // RFC 5705 keying material; false before the peer has been accepted.
    bool ExportKeyingMaterial(std::string_view label, uint8_t* out, size_t size) const;
    // The peer's certificate once the handshake has shown it.
    X509* peer_certificate() const { return peer_certificate_.get(); }

private:
    static int VerifyCertificate(X509_STORE_CTX* store, void* arg);
    static unsigned int NextTimerUs(SSL* ssl, unsigned int previous_us);
    static int BioWrite(BIO* bio, const char* data, int size);

    DtlsReadContext ReadContext();
    bool CheckPeer();
    void ContinueHandshake();
    void ReadApplicationData();
    void HandleSslError(int result);
    void FlushOutput();
    void SetState(State state);

    SSLRole role_;
    Callbacks callbacks_;
    SslCtxPtr context_;
    SslPtr ssl_;
    BIO* incoming_ = nullptr;  // owned by ssl_
    std::vector<std::vector<uint8_t>> outgoing_;
    // The records of the datagram being read that reach OpenSSL; kept to reuse its storage.
    std::vector<uint8_t> filtered_;
    std::optional<ProtectedRecordShape> protected_shape_;
    State state_ = State::kNew;
    bool handshake_done_ = false;
    std::string remote_algorithm_;
    std::vector<uint8_t> remote_digest_;
    X509Ptr peer_certificate_;
};

}  // namespace webrtc
