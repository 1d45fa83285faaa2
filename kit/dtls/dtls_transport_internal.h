#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kit/base/rtc_error.h"
#include "kit/base/scoped_refptr.h"
#include "kit/net/callback_list.h"
#include "kit/p2p/ice_transport_internal.h"
#include "kit/dtls/rtc_certificate.h"
#include "kit/dtls/ssl_role.h"

namespace webrtc {

// Send flag: the packet is already SRTP and goes to the network as it is, outside DTLS.
inline constexpr int PF_SRTP_BYPASS = 0x01;

enum class DtlsTransportState { kNew = 0, kConnecting, kConnected, kClosed, kFailed, kNumValues };

// The certificates a peer presented, leaf first, in DER.
class SSLCertChain {
public:
    explicit SSLCertChain(std::vector<std::vector<uint8_t>> certificates)
        : certificates_(std::move(certificates)) {}
    size_t GetSize() const { return certificates_.size(); }
    const std::vector<uint8_t>& Get(size_t index) const { return certificates_[index]; }

private:
    std::vector<std::vector<uint8_t>> certificates_;
};

// A packet transport that may secure what it carries with DTLS, and that keys SRTP. Received
// application data reaches the packet listeners marked as decrypted by DTLS; SRTP packets from
// the peer reach them marked as SRTP.
class DtlsTransportInternal : public PacketTransportInternal {
public:
    ~DtlsTransportInternal() override = default;

    virtual DtlsTransportState dtls_state() const = 0;
    virtual int component() const = 0;
    virtual bool IsDtlsActive() const = 0;
    virtual bool GetDtlsRole(SSLRole* role) const = 0;
    virtual bool SetDtlsRole(SSLRole role) = 0;
    virtual bool GetSslVersionBytes(int* version) const = 0;
    virtual uint16_t GetSslGroupId() const = 0;
    virtual bool GetSrtpCryptoSuite(int* cipher) const = 0;
    virtual bool GetSslCipherSuite(int* cipher) const = 0;
    virtual std::optional<std::string> GetTlsCipherSuiteName() const = 0;
    virtual uint16_t GetSslPeerSignatureAlgorithm() const = 0;
    virtual bool SetLocalCertificate(const scoped_refptr<RTCCertificate>& certificate) = 0;
    virtual std::unique_ptr<SSLCertChain> GetRemoteSSLCertChain() const = 0;
    // Appends the DTLS-SRTP keying material (RFC 5764 4.2) of the negotiated suite.
    virtual bool AppendSrtpKeyingMaterial(std::vector<uint8_t>& keying_material) = 0;
    virtual bool ExportSrtpKeyingMaterial(std::vector<uint8_t>& keying_material) {
        keying_material.clear();
        return AppendSrtpKeyingMaterial(keying_material);
    }
    // The peer's fingerprint (`digest_alg` as in SDP, "sha-256") and, optionally, our role.
    virtual RTCError SetRemoteParameters(std::string_view digest_alg, const uint8_t* digest,
                                         size_t digest_len, std::optional<SSLRole> role) = 0;
    virtual IceTransportInternal* ice_transport() = 0;

    void SubscribeDtlsTransportState(
        const void* tag, std::function<void(DtlsTransportInternal*, DtlsTransportState)> callback) {
        dtls_state_callbacks_.AddReceiver(tag, std::move(callback));
    }
    void UnsubscribeDtlsTransportState(const void* tag) { dtls_state_callbacks_.RemoveReceivers(tag); }
    void SubscribeWritableState(const void* tag,
                                std::function<void(PacketTransportInternal*)> callback) {
        SignalWritableState.AddReceiver(tag, std::move(callback));
    }
    void UnsubscribeWritableState(const void* tag) { SignalWritableState.RemoveReceivers(tag); }
    void SubscribeReceivingState(const void* tag,
                                 std::function<void(PacketTransportInternal*)> callback) {
        SignalReceivingState.AddReceiver(tag, std::move(callback));
    }
    void UnsubscribeReceivingState(const void* tag) { SignalReceivingState.RemoveReceivers(tag); }

protected:
    void SendDtlsState(DtlsTransportInternal* transport, DtlsTransportState state) {
        dtls_state_callbacks_.Send(transport, state);
    }

private:
    CallbackList<DtlsTransportInternal*, DtlsTransportState> dtls_state_callbacks_;
};

}  // namespace webrtc
