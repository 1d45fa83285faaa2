/*
 * Builds one ICE, DTLS and SRTP stack and moves packets through it. Start creates the layers from
 * the bottom up, each given a raw pointer to the one below, fills in the local parameters and
 * replays candidates that came early. SetRemote hands the peer's ICE credentials and certificate
 * fingerprint to those layers, so Start must have run. Outgoing packets enter at the SRTP layer,
 * while the callbacks carry candidates, DTLS states and RTCP back to the owner.
 */
#include "kit/call/testing/srtp_endpoint.h"

#include <iostream>
#include <utility>

#include "kit/base/random.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/p2p/ice_candidate.h"

namespace webrtc::test {
namespace {

constexpr int kComponent = 1;

}  // namespace

SrtpEndpoint::SrtpEndpoint(Thread* thread, SSLRole dtls_role, IceRole ice_role)
    : thread_(thread),
      dtls_role_(dtls_role),
      ice_role_(ice_role),
      trials_(""),
      env_(CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr)) {}

SrtpEndpoint::~SrtpEndpoint() {
    // Top layer first: each one was given a raw pointer to the layer below. The factories and the
    // network manager that the allocator uses are members and outlive this body.
    srtp_.reset();
    dtls_.reset();
    ice_.reset();
    allocator_.reset();
}

void SrtpEndpoint::Start() {
    socket_factory_ = std::make_unique<PhysicalSocketFactory>(thread_->socketserver());
    packet_factory_ = std::make_unique<BasicPacketSocketFactory>(socket_factory_.get());
    network_manager_ = std::make_unique<BasicNetworkManager>();
    dns_factory_ = std::make_unique<BasicAsyncDnsResolverFactory>();
    allocator_ =
        std::make_unique<BasicPortAllocator>(env_, network_manager_.get(), packet_factory_.get());
    allocator_->set_flags(PORTALLOCATOR_DISABLE_TCP);
    allocator_->Initialize();
    IceTransportInit init(env_);
    init.port_allocator = allocator_.get();
    init.async_dns_resolver_factory = dns_factory_.get();
    ice_ = P2PTransportChannel::Create("transport", kComponent, std::move(init));
    const IceParameters ice(CreateRandomString(ICE_UFRAG_LENGTH),
                            CreateRandomString(ICE_PWD_LENGTH), false);
    ice_->SetIceParameters(ice);
    ice_->SetIceRole(ice_role_);
    // on_candidate_ is read at each event, so it can be set after Start, but a candidate gathered
    // while it is empty is lost.
    ice_->SubscribeCandidateGathered([this](IceTransportInternal*, const Candidate& c) {
        if (on_candidate_) on_candidate_(SerializeCandidate(c));
    });
    certificate_ = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
    CryptoOptions options;
    options.srtp.enable_gcm_crypto_suites = true;
    dtls_ = std::make_unique<DtlsTransportInternalImpl>(env_, ice_.get(), options);
    dtls_->SetLocalCertificate(certificate_);
    dtls_->SetDtlsRole(dtls_role_);
    dtls_->SubscribeDtlsTransportState(this,
                                       [this](DtlsTransportInternal*, DtlsTransportState state) {
                                           if (on_dtls_state_) on_dtls_state_(state);
                                       });
    srtp_ = std::make_unique<DtlsSrtpTransport>(true, trials_);
    // RTP and RTCP share the one component, so there is no second DTLS transport for RTCP.
    srtp_->SetDtlsTransports(dtls_.get(), nullptr);
    srtp_->SubscribeRtcpPacketReceived(this, [this](CopyOnWriteBuffer* packet, int64_t) {
        if (on_rtcp_) on_rtcp_(std::span<const uint8_t>(packet->data(), packet->size()));
    });
    local_ = {ice.ufrag, ice.pwd,
              SSLFingerprint::CreateFromCertificate(*certificate_)->GetRfc4572Fingerprint()};
    ice_->MaybeStartGathering();
    // The list is emptied before the loop, and ice_ is set by now, so the call applies each line
    // and does not queue it again.
    for (const std::string& candidate : std::exchange(early_candidates_, {})) {
        AddRemoteCandidate(candidate);
    }
}

bool SrtpEndpoint::SetRemote(const Parameters& remote) {
    // Applied before the fingerprint is checked, so they stay set even when this returns false.
    ice_->SetRemoteIceParameters(IceParameters(remote.ufrag, remote.pwd, false));
    auto fingerprint = SSLFingerprint::CreateFromRfc4572("sha-256", remote.fingerprint);
    if (!fingerprint) return false;
    const RTCError result = dtls_->SetRemoteParameters(
        fingerprint->algorithm, fingerprint->digest.data(), fingerprint->digest.size(), dtls_role_);
    if (!result.ok()) {
        std::cerr << "endpoint: " << result.message() << std::endl;
        return false;
    }
    return true;
}

void SrtpEndpoint::AddRemoteCandidate(const std::string& candidate_line) {
    if (!ice_) {
        early_candidates_.push_back(candidate_line);
        return;
    }
    SdpParseError error;
    // With one transport, a fixed mid and index are enough. A line that does not parse is dropped
    // without a word to the caller.
    auto candidate = CreateIceCandidate("0", 0, candidate_line, &error);
    if (candidate) ice_->AddRemoteCandidate(candidate->candidate());
}

void SrtpEndpoint::ReceiveRtp(const std::set<uint32_t>& ssrcs,
                              const std::vector<RtpExtension>& extensions,
                              RtpPacketSinkInterface* sink) {
    srtp_->UpdateRtpHeaderExtensionMap(extensions);
    RtpDemuxerCriteria criteria;
    criteria.ssrcs().insert(ssrcs.begin(), ssrcs.end());
    srtp_->RegisterRtpDemuxerSink(criteria, sink);
}

void SrtpEndpoint::StopReceiving(RtpPacketSinkInterface* sink) {
    // Null before Start, and VideoEndpoint calls this from its destructor whether or not it was
    // started.
    if (srtp_) srtp_->UnregisterRtpDemuxerSink(sink);
}

bool SrtpEndpoint::SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& rtp_options) {
    if (srtp_ == nullptr || !srtp_->IsSrtpActive()) return false;
    PacketOptions options;
    options.packet_id = rtp_options.packet_id;
    options.info_signaled_after_sent.included_in_feedback = rtp_options.included_in_feedback;
    options.info_signaled_after_sent.included_in_allocation = rtp_options.included_in_allocation;
    // SRTP encrypts in place and appends a tag, so it needs a writable copy of the caller's bytes.
    CopyOnWriteBuffer buffer(packet.data(), packet.size());
    return srtp_->SendRtpPacket(&buffer, options, 0);
}

bool SrtpEndpoint::SendRtcp(std::span<const uint8_t> packet) {
    if (srtp_ == nullptr || !srtp_->IsSrtpActive()) return false;
    CopyOnWriteBuffer buffer(packet.data(), packet.size());
    return srtp_->SendRtcpPacket(&buffer, PacketOptions(), 0);
}

}  // namespace webrtc::test
