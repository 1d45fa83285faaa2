// The transport half of the media endpoints that interop tests and benchmarks pair with another
// WebRTC implementation or with each other: ICE (one UDP component, either role), DTLS with a
// fresh ECDSA certificate and DTLS-SRTP over them, on one kit thread with a socket server.
// Every call below is made on that thread. As a Transport it sends RTP and RTCP through SRTP
// (nothing before the keys exist).
//
//   SrtpEndpoint a(thread, SSL_CLIENT, ICEROLE_CONTROLLING);
//   a.OnCandidate([&](const std::string& line) { b.AddRemoteCandidate(line); });
//   a.Start();                       // gathers; a.local() has ufrag, pwd and fingerprint
//   a.SetRemote(b.local());
//   a.ReceiveRtp({remote_ssrc}, extensions, &sink);
#ifndef KIT_CALL_TESTING_SRTP_ENDPOINT_H_
#define KIT_CALL_TESTING_SRTP_ENDPOINT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "kit/base/environment.h"
#include "kit/base/field_trials.h"
#include "kit/base/thread.h"
#include "kit/call/transport.h"
#include "kit/dtls/dtls_srtp_transport.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/rtc_certificate.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/net/socket_factory.h"
#include "kit/p2p/basic_port_allocator.h"
#include "kit/p2p/p2p_transport_channel.h"
#include "kit/rtp/rtp_extension.h"

namespace webrtc::test {

class SrtpEndpoint : public Transport {
public:
    // ICE and DTLS parameters, one side's.
    struct Parameters {
        std::string ufrag;
        std::string pwd;
        std::string fingerprint;  // SHA-256, colon-separated hex
    };

    SrtpEndpoint(Thread* thread, SSLRole dtls_role, IceRole ice_role);
    ~SrtpEndpoint() override;

    void OnCandidate(std::function<void(const std::string&)> callback) {
        on_candidate_ = std::move(callback);
    }
    void OnDtlsState(std::function<void(DtlsTransportState)> callback) {
        on_dtls_state_ = std::move(callback);
    }
    // Every RTCP packet that arrives.
    void OnRtcp(std::function<void(std::span<const uint8_t>)> callback) {
        on_rtcp_ = std::move(callback);
    }

    void Start();
    const Parameters& local() const { return local_; }
    // The other side's parameters; false when the fingerprint cannot be read or is refused.
    bool SetRemote(const Parameters& remote);
    // Candidates that come before Start are kept until then.
    void AddRemoteCandidate(const std::string& candidate_line);
    // The RTP of `ssrcs` (parsed with `extensions`) goes to `sink` until StopReceiving.
    void ReceiveRtp(const std::set<uint32_t>& ssrcs, const std::vector<RtpExtension>& extensions,
                    RtpPacketSinkInterface* sink);
    void StopReceiving(RtpPacketSinkInterface* sink);

    const Environment& env() const { return env_; }
    DtlsSrtpTransport* srtp() const { return srtp_.get(); }

    // Transport: false until SRTP is active.
    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) override;
    bool SendRtcp(std::span<const uint8_t> packet) override;

private:
    Thread* thread_;
    SSLRole dtls_role_;
    IceRole ice_role_;
    FieldTrials trials_;
    Environment env_;
    std::function<void(const std::string&)> on_candidate_;
    std::function<void(DtlsTransportState)> on_dtls_state_;
    std::function<void(std::span<const uint8_t>)> on_rtcp_;
    Parameters local_;
    std::vector<std::string> early_candidates_;
    std::unique_ptr<PhysicalSocketFactory> socket_factory_;
    std::unique_ptr<BasicPacketSocketFactory> packet_factory_;
    std::unique_ptr<BasicNetworkManager> network_manager_;
    std::unique_ptr<BasicAsyncDnsResolverFactory> dns_factory_;
    std::unique_ptr<BasicPortAllocator> allocator_;
    std::unique_ptr<P2PTransportChannel> ice_;
    scoped_refptr<RTCCertificate> certificate_;
    std::unique_ptr<DtlsTransportInternalImpl> dtls_;
    std::unique_ptr<DtlsSrtpTransport> srtp_;
};

}  // namespace webrtc::test

#endif  // KIT_CALL_TESTING_SRTP_ENDPOINT_H_
