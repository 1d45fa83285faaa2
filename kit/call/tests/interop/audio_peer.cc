// A kit endpoint (ICE, DTLS, DTLS-SRTP) with an audio send stream and an audio receive stream,
// driven over stdin/stdout with one JSON object per line, so that a script can call it from
// another WebRTC implementation. It sends a 440 Hz tone as 60 ms Opus packets with FEC and plays
// what it receives through the mixer, as the device would pull it, reporting the frequency it
// hears every second.
//
// Out: {"type":"params","ufrag","pwd","fingerprint","ssrc"}, {"type":"candidate","candidate"},
//      {"type":"dtls","state":N},
//      {"type":"heard","frequency","level","frames","pulls","packets","concealed","sent"}.
// In:  {"type":"params","ufrag","pwd","fingerprint","ssrc","pt","extensions":[{"uri","id"}]}
//      (the other side's ICE and DTLS parameters, its audio SSRC, Opus payload type and header
//      extensions), {"type":"candidate","candidate"}, {"type":"quit"}.
// Argument: the DTLS role, "client" or "server". The kit side is ICE-controlled.
#include <boost/json.hpp>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kit/audio/audio_mixer.h"
#include "kit/audio/audio_state.h"
#include "kit/audio/testing/tone.h"
#include "kit/base/field_trials.h"
#include "kit/base/random.h"
#include "kit/base/thread.h"
#include "kit/base/time_utils.h"
#include "kit/call/audio_receive_stream.h"
#include "kit/call/audio_send_stream.h"
#include "kit/dtls/dtls_srtp_transport.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/net/socket_factory.h"
#include "kit/p2p/basic_port_allocator.h"
#include "kit/p2p/ice_candidate.h"
#include "kit/p2p/p2p_transport_channel.h"

namespace {

using namespace webrtc;

constexpr int kComponent = 1;
constexpr uint32_t kLocalSsrc = 0x0a0b0c0d;
constexpr int64_t kTickMs = 10;
constexpr int64_t kReportEveryMs = 1000;

std::mutex g_out_mutex;

void Emit(const boost::json::object& message) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::cout << boost::json::serialize(message) << std::endl;
}

// The send stream's transport: SRTP once DTLS is up, nothing before.
class SrtpSender : public Transport {
public:
    explicit SrtpSender(DtlsSrtpTransport** srtp) : srtp_(srtp) {}
    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& rtp_options) override {
        PacketOptions options;
        options.packet_id = rtp_options.packet_id;
        return Send(packet, options, false);
    }
    bool SendRtcp(std::span<const uint8_t> packet) override {
        return Send(packet, PacketOptions(), true);
    }

private:
    bool Send(std::span<const uint8_t> packet, const PacketOptions& options, bool rtcp) {
        if (*srtp_ == nullptr || !(*srtp_)->IsSrtpActive()) return false;
        CopyOnWriteBuffer buffer(packet.data(), packet.size());
        return rtcp ? (*srtp_)->SendRtcpPacket(&buffer, options, 0)
                    : (*srtp_)->SendRtpPacket(&buffer, options, 0);
    }
    DtlsSrtpTransport** srtp_;
};

class RecordingSink : public AudioSinkInterface {
public:
    void OnData(const Data& audio) override {
        ++frames;
        for (size_t i = 0; i < audio.samples_per_channel; ++i) {
            recent.push_back(audio.data[i * audio.channels]);
        }
        // The last second.
        if (recent.size() > 48000) recent.erase(recent.begin(), recent.end() - 48000);
    }
    int frames = 0;
    std::vector<int16_t> recent;
};

class Peer : public RtpPacketSinkInterface {
public:
    Peer(Thread* thread, SSLRole dtls_role)
        : thread_(thread),
          dtls_role_(dtls_role),
          trials_(""),
          env_(CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr)),
          rtp_out_(&srtp_raw_),
          mixer_(AudioMixerImpl::Create()),
          device_(mixer_.get()),
          tone_(440, 48000) {}

    void Start() {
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
        const IceParameters local(CreateRandomString(ICE_UFRAG_LENGTH),
                                  CreateRandomString(ICE_PWD_LENGTH), false);
        ice_->SetIceParameters(local);
        ice_->SetIceRole(ICEROLE_CONTROLLED);
        ice_->SubscribeCandidateGathered([](IceTransportInternal*, const Candidate& c) {
            Emit({{"type", "candidate"}, {"candidate", SerializeCandidate(c)}});
        });
        certificate_ = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
        CryptoOptions options;
        options.srtp.enable_gcm_crypto_suites = true;
        dtls_ = std::make_unique<DtlsTransportInternalImpl>(env_, ice_.get(), options);
        dtls_->SetLocalCertificate(certificate_);
        dtls_->SetDtlsRole(dtls_role_);
        dtls_->SubscribeDtlsTransportState(this, [](DtlsTransportInternal*,
                                                    DtlsTransportState state) {
            Emit({{"type", "dtls"}, {"state", static_cast<int>(state)}});
        });
        srtp_ = std::make_unique<DtlsSrtpTransport>(true, trials_);
        srtp_raw_ = srtp_.get();
        srtp_->SetDtlsTransports(dtls_.get(), nullptr);
        srtp_->SubscribeRtcpPacketReceived(this, [this](CopyOnWriteBuffer* packet, int64_t) {
            const std::span<const uint8_t> bytes(packet->data(), packet->size());
            if (send_) send_->DeliverRtcp(bytes);
            if (receive_) receive_->DeliverRtcp(bytes);
        });
        auto fingerprint = SSLFingerprint::CreateFromCertificate(*certificate_);
        Emit({{"type", "params"},
              {"ufrag", local.ufrag},
              {"pwd", local.pwd},
              {"fingerprint", fingerprint->GetRfc4572Fingerprint()},
              {"ssrc", kLocalSsrc}});
        ice_->MaybeStartGathering();
    }

    void Stop() {
        stopped_ = true;
        if (receive_) mixer_->RemoveSource(receive_.get());
        srtp_->UnregisterRtpDemuxerSink(this);
        send_.reset();
        receive_.reset();
        srtp_raw_ = nullptr;
        srtp_.reset();
        dtls_.reset();
        ice_.reset();
        allocator_.reset();
    }

    bool Handle(const std::string& line) {
        boost::json::error_code ec;
        const boost::json::value value = boost::json::parse(line, ec);
        if (ec || !value.is_object()) return true;
        const boost::json::object& o = value.as_object();
        const std::string type = o.contains("type") ? std::string(o.at("type").as_string()) : "";
        if (type == "quit") return false;
        if (type == "params") {
            OnRemoteParams(o);
        } else if (type == "candidate") {
            SdpParseError error;
            auto candidate =
                CreateIceCandidate("0", 0, std::string(o.at("candidate").as_string()), &error);
            if (candidate) ice_->AddRemoteCandidate(candidate->candidate());
        }
        return true;
    }

    void OnRtpPacket(const RtpPacketReceived& packet) override {
        if (receive_) receive_->OnRtpPacket(packet);
    }

private:
    void OnRemoteParams(const boost::json::object& o) {
        ice_->SetRemoteIceParameters(IceParameters(std::string(o.at("ufrag").as_string()),
                                                   std::string(o.at("pwd").as_string()), false));
        auto fingerprint = SSLFingerprint::CreateFromRfc4572(
            "sha-256", std::string(o.at("fingerprint").as_string()));
        if (!fingerprint) {
            std::cerr << "audio_peer: bad fingerprint" << std::endl;
            return;
        }
        const RTCError result =
            dtls_->SetRemoteParameters(fingerprint->algorithm, fingerprint->digest.data(),
                                       fingerprint->digest.size(), dtls_role_);
        if (!result.ok()) std::cerr << "audio_peer: " << result.message() << std::endl;

        std::vector<RtpExtension> extensions;
        for (const auto& e : o.at("extensions").as_array()) {
            const auto& ext = e.as_object();
            extensions.emplace_back(std::string(ext.at("uri").as_string()),
                                    static_cast<int>(ext.at("id").as_int64()));
        }
        srtp_->UpdateRtpHeaderExtensionMap(extensions);
        const int payload_type = static_cast<int>(o.at("pt").as_int64());
        const auto remote_ssrc = static_cast<uint32_t>(o.at("ssrc").as_int64());

        AudioSendStream::Config send;
        send.ssrc = kLocalSsrc;
        send.extensions = extensions;
        send.cname = "kit";
        send.payload_type = payload_type;
        send.codec = {.num_channels = 1, .frame_size_ms = 60, .fec = true};
        send.transport = &rtp_out_;
        send.transport_sequence_numbers = &transport_numbers_;
        send_ = std::make_unique<AudioSendStream>(send);
        send_->Start();

        AudioReceiveStream::Config receive;
        receive.remote_ssrc = remote_ssrc;
        receive.local_ssrc = kLocalSsrc;
        receive.cname = "kit";
        receive.payload_type = payload_type;
        receive.jitter_buffer_min_delay_ms = 50;
        receive.jitter_buffer_fast_accelerate = true;
        receive.rtcp_send_transport = &rtp_out_;
        receive_ = std::make_unique<AudioReceiveStream>(receive);
        receive_->SetSink(&sink_);
        mixer_->AddSource(receive_.get());
        RtpDemuxerCriteria criteria;
        criteria.ssrcs().insert(remote_ssrc);
        srtp_->RegisterRtpDemuxerSink(criteria, this);

        next_tick_ms_ = TimeMillis();
        next_report_ms_ = next_tick_ms_ + kReportEveryMs;
        Tick();
    }

    // Every 10 ms on a drift-free schedule: a captured frame in, a playout pull out, RTCP due.
    void Tick() {
        if (stopped_) return;
        auto frame = std::make_unique<AudioFrame>();
        const auto pcm = tone_.Next(480);
        frame->UpdateFrame(0, pcm.data(), 480, 48000, 1);
        send_->SendAudioData(std::move(frame));
        size_t written = 0;
        device_.NeedMorePlayData(960, 4, 2, 96000, played_.data(), written, nullptr, nullptr);
        ++pulls_;
        const Timestamp now = CurrentTime();
        if (now >= send_->NextRtcpDeadline()) send_->OnRtcpTimer(now);
        if (now >= receive_->NextRtcpDeadline()) receive_->OnRtcpTimer(now);
        if (TimeMillis() >= next_report_ms_) {
            next_report_ms_ += kReportEveryMs;
            Report();
        }
        next_tick_ms_ += kTickMs;
        const int64_t delay = std::max<int64_t>(0, next_tick_ms_ - TimeMillis());
        thread_->PostDelayedTask([this] { Tick(); }, TimeDelta::Millis(delay));
    }

    void Report() {
        const auto stats = receive_->GetStats();
        const double frequency =
            sink_.recent.size() >= 32768
                ? test::DominantFrequency(sink_.recent, 48000, 100, 2000)
                : 0.0;
        Emit({{"type", "heard"},
              {"frequency", frequency},
              {"level", stats.audio_level},
              {"frames", sink_.frames},
              {"pulls", pulls_},
              {"packets", stats.packets_received},
              {"concealed", stats.jitter_buffer.samples_concealed},
              {"sent", send_->GetStats().packets_sent}});
    }

    Thread* thread_;
    SSLRole dtls_role_;
    FieldTrials trials_;
    Environment env_;
    std::unique_ptr<PhysicalSocketFactory> socket_factory_;
    std::unique_ptr<BasicPacketSocketFactory> packet_factory_;
    std::unique_ptr<BasicNetworkManager> network_manager_;
    std::unique_ptr<BasicAsyncDnsResolverFactory> dns_factory_;
    std::unique_ptr<BasicPortAllocator> allocator_;
    std::unique_ptr<P2PTransportChannel> ice_;
    scoped_refptr<RTCCertificate> certificate_;
    std::unique_ptr<DtlsTransportInternalImpl> dtls_;
    std::unique_ptr<DtlsSrtpTransport> srtp_;
    DtlsSrtpTransport* srtp_raw_ = nullptr;
    SrtpSender rtp_out_;
    TransportSequenceNumberAllocator transport_numbers_;
    scoped_refptr<AudioMixerImpl> mixer_;
    AudioTransportImpl device_;
    test::SineGenerator tone_;
    std::unique_ptr<AudioSendStream> send_;
    std::unique_ptr<AudioReceiveStream> receive_;
    RecordingSink sink_;
    std::vector<int16_t> played_ = std::vector<int16_t>(1920);
    int pulls_ = 0;
    int64_t next_tick_ms_ = 0;
    int64_t next_report_ms_ = 0;
    bool stopped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "client";
    std::unique_ptr<Thread> thread = Thread::CreateWithSocketServer();
    thread->Start();
    Peer peer(thread.get(), role == "server" ? SSL_SERVER : SSL_CLIENT);
    thread->BlockingCall([&] { peer.Start(); });
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!thread->BlockingCall([&] { return peer.Handle(line); })) break;
    }
    thread->BlockingCall([&] { peer.Stop(); });
    thread->Stop();
    return 0;
}
