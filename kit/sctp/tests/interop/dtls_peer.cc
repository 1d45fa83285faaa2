// A full kit endpoint (ICE, DTLS, DTLS-SRTP, an SCTP data channel "data" that it opens) driven
// over stdin/stdout with one JSON object per line, so that a script can pair it with another
// WebRTC implementation.
//
// Out: {"type":"params","ufrag","pwd","fingerprint"}, {"type":"candidate","candidate"},
//      {"type":"ice","state":N}, {"type":"dtls","state":N} (DtlsTransportState values),
//      {"type":"open"}, {"type":"message","text"}, {"type":"rtp","ssrc","pt","seq","level"}.
// In:  {"type":"params","ufrag","pwd","renomination","fingerprint","audio_level_id"},
//      {"type":"candidate","candidate"}, {"type":"send","text"}, {"type":"quit"}.
// Arguments: the DTLS role, "client" or "server". The kit side is ICE-controlled.
#include <openssl/rand.h>

#include <boost/json.hpp>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "kit/base/field_trials.h"
#include "kit/base/thread.h"
#include "kit/dtls/dtls_srtp_transport.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/net/socket_factory.h"
#include "kit/p2p/basic_port_allocator.h"
#include "kit/p2p/ice_candidate.h"
#include "kit/p2p/p2p_transport_channel.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/sctp/tests/test_data_channel_endpoint.h"

namespace {

using namespace webrtc;

constexpr int kComponent = 1;
constexpr int kRtpReportsLimit = 5;

std::mutex g_out_mutex;

void Emit(const boost::json::object& message) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::cout << boost::json::serialize(message) << std::endl;
}

std::string RandomIceString(size_t length) {
    static constexpr char kChars[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned char bytes[64];
    RAND_bytes(bytes, static_cast<int>(length));
    for (size_t i = 0; i < length; ++i) out.push_back(kChars[bytes[i] % 64]);
    return out;
}

struct RtpReporter : public RtpPacketSinkInterface {
    void OnRtpPacket(const RtpPacketReceived& packet) override {
        if (reported >= kRtpReportsLimit) return;
        ++reported;
        bool voice = false;
        uint8_t level = 0;
        const bool has_level = packet.GetExtension<AudioLevelExtension>(&voice, &level);
        Emit({{"type", "rtp"},
              {"ssrc", packet.Ssrc()},
              {"pt", packet.PayloadType()},
              {"seq", packet.SequenceNumber()},
              {"payload", packet.payload_size()},
              {"level", has_level ? static_cast<int>(level) : -1}});
    }
    int reported = 0;
};

class Peer {
public:
    Peer(Thread* thread, SSLRole dtls_role)
        : thread_(thread), dtls_role_(dtls_role), trials_(""),
          env_(CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr)) {}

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
        const IceParameters local(RandomIceString(ICE_UFRAG_LENGTH),
                                  RandomIceString(ICE_PWD_LENGTH), false);
        ice_->SetIceParameters(local);
        ice_->SetIceRole(ICEROLE_CONTROLLED);
        ice_->SubscribeCandidateGathered([](IceTransportInternal*, const Candidate& c) {
            Emit({{"type", "candidate"}, {"candidate", SerializeCandidate(c)}});
        });
        ice_->SubscribeIceTransportStateChanged([this](IceTransportInternal*) {
            Emit({{"type", "ice"}, {"state", static_cast<int>(ice_->GetIceTransportState())}});
            MaybeStartSctp();
        });

        certificate_ = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
        CryptoOptions options;
        options.srtp.enable_gcm_crypto_suites = true;
        dtls_ = std::make_unique<DtlsTransportInternalImpl>(env_, ice_.get(), options);
        dtls_->SetLocalCertificate(certificate_);
        dtls_->SetDtlsRole(dtls_role_);
        dtls_->SubscribeDtlsTransportState(this, [this](DtlsTransportInternal*,
                                                        DtlsTransportState state) {
            int suite = 0;
            dtls_->GetSrtpCryptoSuite(&suite);
            Emit({{"type", "dtls"}, {"state", static_cast<int>(state)}, {"srtp_suite", suite}});
            MaybeStartSctp();
        });
        srtp_ = std::make_unique<DtlsSrtpTransport>(true, trials_);
        srtp_->SetDtlsTransports(dtls_.get(), nullptr);
        srtp_->SubscribeReadyToSend(this, [this](bool) { MaybeStartSctp(); });
        data_ = std::make_unique<testing::DataChannelEndpoint>(env_, dtls_.get(), true, thread_);
        data_->on_state = [](DataChannelInterface::DataState state) {
            if (state == DataChannelInterface::kOpen) Emit({{"type", "open"}});
        };
        data_->on_message = [](const DataBuffer& buffer) {
            Emit({{"type", "message"},
                  {"text", std::string(buffer.data.data<char>(), buffer.size())},
                  {"binary", buffer.binary}});
        };

        auto fingerprint = SSLFingerprint::CreateFromCertificate(*certificate_);
        Emit({{"type", "params"},
              {"ufrag", local.ufrag},
              {"pwd", local.pwd},
              {"fingerprint", fingerprint->GetRfc4572Fingerprint()}});
        ice_->MaybeStartGathering();
    }

    void Stop() {
        data_.reset();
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
            ice_->SetRemoteIceParameters(IceParameters(std::string(o.at("ufrag").as_string()),
                                                       std::string(o.at("pwd").as_string()),
                                                       false));
            const int level_id = static_cast<int>(o.at("audio_level_id").as_int64());
            srtp_->UpdateRtpHeaderExtensionMap({{RtpExtension::kAudioLevelUri, level_id}});
            RtpDemuxerCriteria criteria;
            criteria.payload_types().insert(
                static_cast<uint8_t>(o.at("audio_payload_type").as_int64()));
            srtp_->RegisterRtpDemuxerSink(criteria, &rtp_);
            auto fingerprint = SSLFingerprint::CreateFromRfc4572(
                "sha-256", std::string(o.at("fingerprint").as_string()));
            if (!fingerprint) {
                std::cerr << "dtls_peer: bad fingerprint" << std::endl;
                return true;
            }
            const RTCError result =
                dtls_->SetRemoteParameters(fingerprint->algorithm, fingerprint->digest.data(),
                                           fingerprint->digest.size(), dtls_role_);
            if (!result.ok()) std::cerr << "dtls_peer: " << result.message() << std::endl;
        } else if (type == "candidate") {
            SdpParseError error;
            auto candidate =
                CreateIceCandidate("0", 0, std::string(o.at("candidate").as_string()), &error);
            if (candidate) ice_->AddRemoteCandidate(candidate->candidate());
        } else if (type == "send") {
            const std::string text(o.at("text").as_string());
            data_->SendMessage(CopyOnWriteBuffer(std::string_view(text)), false);
        }
        return true;
    }

private:
    // As a connection does: SCTP starts once ICE is connected and DTLS-SRTP is writable.
    void MaybeStartSctp() {
        const IceTransportState ice = ice_->GetIceTransportState();
        const bool connected = (ice == IceTransportState::kConnected ||
                                ice == IceTransportState::kCompleted) &&
                               srtp_->IsWritable(false);
        if (connected && !sctp_started_) {
            sctp_started_ = true;
            data_->Start();
        }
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
    std::unique_ptr<testing::DataChannelEndpoint> data_;
    RtpReporter rtp_;
    bool sctp_started_ = false;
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
