#include "kit/call/testing/audio_endpoint.h"

#include <iostream>
#include <utility>

#include "kit/base/random.h"
#include "kit/base/time_utils.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/p2p/ice_candidate.h"

namespace webrtc::test {
namespace {

constexpr int kComponent = 1;

}  // namespace

AudioEndpoint::AudioEndpoint(Thread* thread, Config config)
    : thread_(thread),
      config_(std::move(config)),
      trials_(""),
      env_(CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr)) {}

AudioEndpoint::~AudioEndpoint() {
    if (srtp_) srtp_->UnregisterRtpDemuxerSink(this);
    send_.reset();
    receive_.reset();
    srtp_.reset();
    dtls_.reset();
    ice_.reset();
    allocator_.reset();
}

void AudioEndpoint::Start() {
    socket_factory_ = std::make_unique<PhysicalSocketFactory>(thread_->socketserver());
    packet_factory_ = std::make_unique<BasicPacketSocketFactory>(socket_factory_.get());
    network_manager_ = std::make_unique<BasicNetworkManager>();
    dns_factory_ = std::make_unique<BasicAsyncDnsResolverFactory>();
    allocator_ = std::make_unique<BasicPortAllocator>(env_, network_manager_.get(),
                                                      packet_factory_.get());
    allocator_->set_flags(PORTALLOCATOR_DISABLE_TCP);
    allocator_->Initialize();
    IceTransportInit init(env_);
    init.port_allocator = allocator_.get();
    init.async_dns_resolver_factory = dns_factory_.get();
    ice_ = P2PTransportChannel::Create("transport", kComponent, std::move(init));
    const IceParameters ice(CreateRandomString(ICE_UFRAG_LENGTH),
                            CreateRandomString(ICE_PWD_LENGTH), false);
    ice_->SetIceParameters(ice);
    ice_->SetIceRole(config_.ice_role);
    ice_->SubscribeCandidateGathered([this](IceTransportInternal*, const Candidate& c) {
        if (on_candidate_) on_candidate_(SerializeCandidate(c));
    });
    certificate_ = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
    CryptoOptions options;
    options.srtp.enable_gcm_crypto_suites = true;
    dtls_ = std::make_unique<DtlsTransportInternalImpl>(env_, ice_.get(), options);
    dtls_->SetLocalCertificate(certificate_);
    dtls_->SetDtlsRole(config_.dtls_role);
    dtls_->SubscribeDtlsTransportState(
        this, [this](DtlsTransportInternal*, DtlsTransportState state) {
            if (on_dtls_state_) on_dtls_state_(state);
        });
    srtp_ = std::make_unique<DtlsSrtpTransport>(true, trials_);
    srtp_->SetDtlsTransports(dtls_.get(), nullptr);
    srtp_->SubscribeRtcpPacketReceived(this, [this](CopyOnWriteBuffer* packet, int64_t) {
        const std::span<const uint8_t> bytes(packet->data(), packet->size());
        if (send_) send_->DeliverRtcp(bytes);
        if (receive_) receive_->DeliverRtcp(bytes);
    });
    local_ = {ice.ufrag, ice.pwd,
              SSLFingerprint::CreateFromCertificate(*certificate_)->GetRfc4572Fingerprint(),
              config_.ssrc};
    ice_->MaybeStartGathering();
    for (const std::string& candidate : std::exchange(early_candidates_, {})) {
        AddRemoteCandidate(candidate);
    }
}

bool AudioEndpoint::Connect(const Local& remote, const RemoteAudio& audio) {
    ice_->SetRemoteIceParameters(IceParameters(remote.ufrag, remote.pwd, false));
    auto fingerprint = SSLFingerprint::CreateFromRfc4572("sha-256", remote.fingerprint);
    if (!fingerprint) return false;
    const RTCError result =
        dtls_->SetRemoteParameters(fingerprint->algorithm, fingerprint->digest.data(),
                                   fingerprint->digest.size(), config_.dtls_role);
    if (!result.ok()) {
        std::cerr << "audio endpoint: " << result.message() << std::endl;
        return false;
    }
    srtp_->UpdateRtpHeaderExtensionMap(audio.extensions);

    AudioSendStream::Config send;
    send.ssrc = config_.ssrc;
    send.extensions = audio.extensions;
    send.cname = "kit";
    send.payload_type = audio.payload_type;
    send.codec = config_.codec;
    send.transport = &sender_;
    send.transport_sequence_numbers = &transport_numbers_;
    send_ = std::make_unique<AudioSendStream>(send);
    send_->Start();

    AudioReceiveStream::Config receive;
    receive.remote_ssrc = audio.ssrc;
    receive.local_ssrc = config_.ssrc;
    receive.cname = "kit";
    receive.payload_type = audio.payload_type;
    receive.jitter_buffer_min_delay_ms = config_.jitter_buffer_min_delay_ms;
    receive.jitter_buffer_fast_accelerate = true;
    receive.rtcp_send_transport = &sender_;
    receive_ = std::make_unique<AudioReceiveStream>(receive);
    RtpDemuxerCriteria criteria;
    criteria.ssrcs().insert(audio.ssrc);
    srtp_->RegisterRtpDemuxerSink(criteria, this);
    return true;
}

void AudioEndpoint::AddRemoteCandidate(const std::string& candidate_line) {
    if (!ice_) {
        early_candidates_.push_back(candidate_line);
        return;
    }
    SdpParseError error;
    auto candidate = CreateIceCandidate("0", 0, candidate_line, &error);
    if (candidate) ice_->AddRemoteCandidate(candidate->candidate());
}

void AudioEndpoint::Tick() {
    if (!send_) return;
    if (config_.capture) {
        const std::span<const int16_t> pcm = config_.capture();
        auto frame = std::make_unique<AudioFrame>();
        frame->UpdateFrame(0, pcm.data(), pcm.size(), 48000, 1);
        send_->SendAudioData(std::move(frame));
    }
    const Timestamp now = CurrentTime();
    if (now >= send_->NextRtcpDeadline()) send_->OnRtcpTimer(now);
    if (now >= receive_->NextRtcpDeadline()) receive_->OnRtcpTimer(now);
}

void AudioEndpoint::OnRtpPacket(const RtpPacketReceived& packet) {
    if (receive_) receive_->OnRtpPacket(packet);
}

bool AudioEndpoint::SrtpSender::SendRtp(std::span<const uint8_t> packet,
                                        const RtpPacketOptions& rtp_options) {
    DtlsSrtpTransport* srtp = endpoint_->srtp_.get();
    if (srtp == nullptr || !srtp->IsSrtpActive()) return false;
    PacketOptions options;
    options.packet_id = rtp_options.packet_id;
    options.info_signaled_after_sent.included_in_feedback = rtp_options.included_in_feedback;
    options.info_signaled_after_sent.included_in_allocation = rtp_options.included_in_allocation;
    CopyOnWriteBuffer buffer(packet.data(), packet.size());
    return srtp->SendRtpPacket(&buffer, options, 0);
}

bool AudioEndpoint::SrtpSender::SendRtcp(std::span<const uint8_t> packet) {
    DtlsSrtpTransport* srtp = endpoint_->srtp_.get();
    if (srtp == nullptr || !srtp->IsSrtpActive()) return false;
    CopyOnWriteBuffer buffer(packet.data(), packet.size());
    return srtp->SendRtcpPacket(&buffer, PacketOptions(), 0);
}

}  // namespace webrtc::test
