// The bottom of the SCTP signaling stack, in the place of a DTLS transport: always writable,
// never doing DTLS. Every SCTP packet it is given goes to the script host as an outgoing
// signaling packet; every packet from the host enters the stack as if DTLS had decrypted it.
// Used on the network thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <wrtc/crypto/bytes.hpp>

#include "kit/dtls/dtls_transport_internal.h"

namespace sonorix::signaling {

class SignalingPacketTransport final : public webrtc::DtlsTransportInternal {
public:
    using EmitFunction = std::function<void(const bytes::binary&)>;

    explicit SignalingPacketTransport(EmitFunction onEmitData);

    // One packet from the host, into the SCTP stack.
    void receive_data(const bytes::binary& data);

    const std::string& transport_name() const override { return transportName; }
    bool writable() const override { return true; }
    bool receiving() const override { return false; }
    int SendPacket(const char* data, size_t len, const webrtc::PacketOptions& options,
                   int flags) override;
    int SetOption(webrtc::Socket::Option, int) override { return 0; }
    bool GetOption(webrtc::Socket::Option, int*) override { return false; }
    int GetError() override { return 0; }
    std::optional<webrtc::NetworkRoute> network_route() const override { return std::nullopt; }
    webrtc::DtlsTransportState dtls_state() const override {
        return webrtc::DtlsTransportState::kNew;
    }
    int component() const override { return 0; }
    bool IsDtlsActive() const override { return false; }
    bool GetDtlsRole(webrtc::SSLRole*) const override { return false; }
    bool SetDtlsRole(webrtc::SSLRole) override { return false; }
    bool GetSslVersionBytes(int*) const override { return false; }
    uint16_t GetSslGroupId() const override { return 0; }
    bool GetSrtpCryptoSuite(int*) const override { return false; }
    bool GetSslCipherSuite(int*) const override { return false; }
    std::optional<std::string> GetTlsCipherSuiteName() const override { return std::nullopt; }
    uint16_t GetSslPeerSignatureAlgorithm() const override { return 0; }
    bool SetLocalCertificate(const webrtc::scoped_refptr<webrtc::RTCCertificate>&) override {
        return false;
    }
    std::unique_ptr<webrtc::SSLCertChain> GetRemoteSSLCertChain() const override { return nullptr; }
    bool AppendSrtpKeyingMaterial(std::vector<uint8_t>&) override { return false; }
    webrtc::RTCError SetRemoteParameters(std::string_view, const uint8_t*, size_t,
                                         std::optional<webrtc::SSLRole>) override {
        return webrtc::RTCError::OK();
    }
    webrtc::IceTransportInternal* ice_transport() override { return nullptr; }

private:
    const EmitFunction onEmitData;
    const std::string transportName = "signaling";
};

}  // namespace sonorix::signaling
