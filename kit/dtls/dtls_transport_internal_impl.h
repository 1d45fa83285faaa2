#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/pending_task_safety_flag.h"
#include "kit/base/thread.h"
#include "kit/dtls/crypto_options.h"
#include "kit/dtls/dtls_engine.h"
#include "kit/dtls/dtls_transport_internal.h"

namespace webrtc {

// DTLS 1.2 over an ICE transport, on the ICE transport's (network) thread: the handshake starts
// once a local certificate, a role, the remote fingerprint and a writable ICE transport are all
// there, and the transport is writable only while the peer's certificate matches the remote
// fingerprint. Demultiplexes what ICE delivers (RFC 7983): DTLS records go to the handshake,
// SRTP and SRTCP are passed up as they are.
class DtlsTransportInternalImpl : public DtlsTransportInternal {
public:
    DtlsTransportInternalImpl(const Environment& env, IceTransportInternal* ice_transport,
                              const CryptoOptions& crypto_options,
                              SSLProtocolVersion max_version = SSL_PROTOCOL_DTLS_12);
    ~DtlsTransportInternalImpl() override;

    // PacketTransportInternal
    const std::string& transport_name() const override;
    bool writable() const override { return writable_; }
    bool receiving() const override { return receiving_; }
    int SendPacket(const char* data, size_t size, const PacketOptions& options,
                   int flags) override;
    int SetOption(Socket::Option option, int value) override;
    bool GetOption(Socket::Option option, int* value) override;
    int GetError() override { return error_; }
    std::optional<NetworkRoute> network_route() const override;

    // DtlsTransportInternal
    DtlsTransportState dtls_state() const override { return dtls_state_; }
    int component() const override;
    bool IsDtlsActive() const override { return local_certificate_ != nullptr; }
    bool GetDtlsRole(SSLRole* role) const override;
    bool SetDtlsRole(SSLRole role) override;
    bool GetSslVersionBytes(int* version) const override;
    uint16_t GetSslGroupId() const override;
    bool GetSrtpCryptoSuite(int* cipher) const override;
    bool GetSslCipherSuite(int* cipher) const override;
    std::optional<std::string> GetTlsCipherSuiteName() const override;
    uint16_t GetSslPeerSignatureAlgorithm() const override;
    bool SetLocalCertificate(const scoped_refptr<RTCCertificate>& certificate) override;
    std::unique_ptr<SSLCertChain> GetRemoteSSLCertChain() const override;
    bool AppendSrtpKeyingMaterial(std::vector<uint8_t>& keying_material) override;
    RTCError SetRemoteParameters(std::string_view digest_alg, const uint8_t* digest,
                                 size_t digest_len, std::optional<SSLRole> role) override;
    IceTransportInternal* ice_transport() override { return ice_transport_; }

    const CryptoOptions& crypto_options() const { return crypto_options_; }

    // The far end is to be a new one, which may use the certificate of the one before (a server
    // that answers a rejoin with a new session): the current session ends without a close alert
    // (the far end it belonged to may still be up, and the transport may lead elsewhere by now),
    // and the remote parameters go with it. A new handshake starts once SetRemoteParameters
    // names the new far end, also with the fingerprint of before.
    void ResetForNewPeer();

    // Destroying the transport then drops its session without a close alert, so the peer does
    // not learn from us that the session ended (its own checks decide). For a session that is
    // handed over to something else rather than ended.
    void SkipCloseAlertOnDestroy() { close_alert_on_destroy_ = false; }

private:
    void OnIcePacket(const ReceivedIpPacket& packet);
    void OnIceWritableState();
    void OnIceReceivingState();
    void MaybeStartDtls();
    void RestartDtls();
    void OnEngineState(DtlsEngine::State state);
    void OnApplicationData(const uint8_t* data, size_t size);
    void ArmRetransmitTimer();
    void SetWritable(bool writable);
    void SetReceiving(bool receiving);
    void SetDtlsState(DtlsTransportState state);

    const Environment env_;
    IceTransportInternal* const ice_transport_;
    const CryptoOptions crypto_options_;
    Thread* const thread_;
    std::unique_ptr<DtlsEngine> engine_;
    scoped_refptr<RTCCertificate> local_certificate_;
    std::optional<SSLRole> role_;
    std::string remote_algorithm_;
    std::vector<uint8_t> remote_digest_;
    // A ClientHello that arrived before we could start: replayed when we do.
    std::vector<uint8_t> cached_client_hello_;
    DtlsTransportState dtls_state_ = DtlsTransportState::kNew;
    bool writable_ = false;
    bool receiving_ = false;
    int error_ = 0;
    bool destroying_ = false;
    bool close_alert_on_destroy_ = true;
    // Incremented whenever a new timer is armed, so that older timer tasks do nothing.
    uint64_t timer_generation_ = 0;
    ScopedTaskSafety safety_;
};

}  // namespace webrtc
