// A native transport (ICE, DTLS, the DTLS-SRTP wrapper and the data-channel provider) driven over
// stdin/stdout with one JSON object per line, so that a script can pair it with another WebRTC
// implementation.
//
// Out: {"type":"params","ufrag","pwd","fingerprint"}, {"type":"candidate","candidate"},
//      {"type":"dtls","state"}, {"type":"state","open"}, {"type":"message","size","hash"},
//      {"type":"rtp","ssrc","pt","seq","level"} (the wrapper's callback, first few packets).
// In:  {"type":"params","ufrag","pwd","fingerprint","audio_level_id"},
//      {"type":"candidate","candidate"}, {"type":"send","size","seed"} (a printable pattern),
//      {"type":"drop"} (the provider goes, and with it the association), {"type":"quit"}.
// Arguments: the DTLS role ("client" or "server") and the channel role ("opener" or "acker").
// The native side is ICE-controlled.
#include <wrtc/interfaces/sctp_data_channel_provider_interface_impl.hpp>
#include <wrtc/interfaces/wrapped_dtls_srtp_transport.hpp>

#include <openssl/rand.h>

#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <boost/json.hpp>

#include "kit/base/field_trials.h"
#include "kit/base/thread.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/net/socket_factory.h"
#include "kit/p2p/basic_port_allocator.h"
#include "kit/p2p/ice_candidate.h"
#include "kit/p2p/p2p_transport_channel.h"
#include "kit/rtp/rtp_header_extensions.h"

namespace {

using namespace webrtc;
using wrtc::interfaces::SctpDataChannelProviderInterfaceImpl;
using wrtc::interfaces::WrappedDtlsSrtpTransport;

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

// Printable bytes, so that the text messages the provider sends arrive intact as strings; the
// script makes the same pattern.
bytes::binary Pattern(size_t size, int seed) {
    bytes::binary out(size);
    for (size_t i = 0; i < size; ++i) {
        out[i] = static_cast<uint8_t>(0x21 + (static_cast<size_t>(seed) + i * 7 + i / 251) % 94);
    }
    return out;
}

// FNV-1a, 32 bits: enough to tell a message from its neighbours.
uint32_t Hash(const bytes::binary& data) {
    uint32_t hash = 2166136261u;
    for (uint8_t byte : data) hash = (hash ^ byte) * 16777619u;
    return hash;
}

class Peer {
public:
    Peer(Thread* thread, SSLRole dtlsRole, bool opener)
        : thread_(thread), dtlsRole_(dtlsRole), opener_(opener),
          env_(CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr)) {}

    void Start() {
        socketFactory_ = std::make_unique<PhysicalSocketFactory>(thread_->socketserver());
        packetFactory_ = std::make_unique<BasicPacketSocketFactory>(socketFactory_.get());
        networkManager_ = std::make_unique<BasicNetworkManager>();
        dnsFactory_ = std::make_unique<BasicAsyncDnsResolverFactory>();
        allocator_ = std::make_unique<BasicPortAllocator>(env_, networkManager_.get(),
                                                          packetFactory_.get());
        allocator_->set_flags(PORTALLOCATOR_DISABLE_TCP);
        allocator_->Initialize();
        IceTransportInit init(env_);
        init.port_allocator = allocator_.get();
        init.async_dns_resolver_factory = dnsFactory_.get();
        ice_ = P2PTransportChannel::Create("transport", kComponent, std::move(init));
        const IceParameters local(RandomIceString(ICE_UFRAG_LENGTH),
                                  RandomIceString(ICE_PWD_LENGTH), false);
        ice_->SetIceParameters(local);
        ice_->SetIceRole(ICEROLE_CONTROLLED);
        ice_->SubscribeCandidateGathered([](IceTransportInternal*, const Candidate& c) {
            Emit({{"type", "candidate"}, {"candidate", SerializeCandidate(c)}});
        });
        ice_->SubscribeIceTransportStateChanged(
            [this](IceTransportInternal*) { UpdateConnected(); });

        certificate_ = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
        CryptoOptions options;
        options.srtp.enable_gcm_crypto_suites = true;
        dtls_ = std::make_unique<DtlsTransportInternalImpl>(env_, ice_.get(), options);
        dtls_->SetLocalCertificate(certificate_);
        dtls_->SetDtlsRole(dtlsRole_);
        dtls_->SubscribeDtlsTransportState(
            this, [this](DtlsTransportInternal*, DtlsTransportState state) {
                Emit({{"type", "dtls"}, {"state", static_cast<int>(state)}});
                UpdateConnected();
            });
        srtp_ = std::make_unique<WrappedDtlsSrtpTransport>(
            true, env_.field_trials(), [this](RtpPacketReceived packet) {
                if (rtpReports_ >= kRtpReportsLimit) return;
                ++rtpReports_;
                bool voice = false;
                uint8_t level = 0;
                const bool hasLevel = packet.GetExtension<AudioLevelExtension>(&voice, &level);
                Emit({{"type", "rtp"},
                      {"ssrc", packet.Ssrc()},
                      {"pt", packet.PayloadType()},
                      {"seq", packet.SequenceNumber()},
                      {"level", hasLevel ? static_cast<int>(level) : -1}});
            });
        srtp_->SetDtlsTransports(dtls_.get(), nullptr);
        srtp_->SubscribeReadyToSend(this, [this](bool) { UpdateConnected(); });
        provider_ = std::make_unique<SctpDataChannelProviderInterfaceImpl>(env_, dtls_.get(),
                                                                           opener_, thread_);
        provider_->on_state_changed([](bool open) { Emit({{"type", "state"}, {"open", open}}); });
        provider_->on_message_received([](const bytes::binary& message) {
            Emit({{"type", "message"}, {"size", message.size()}, {"hash", Hash(message)}});
        });

        auto fingerprint = SSLFingerprint::CreateFromCertificate(*certificate_);
        Emit({{"type", "params"},
              {"ufrag", local.ufrag},
              {"pwd", local.pwd},
              {"fingerprint", fingerprint->GetRfc4572Fingerprint()}});
        ice_->MaybeStartGathering();
    }

    void Stop() {
        provider_.reset();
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
            const int levelId = static_cast<int>(o.at("audio_level_id").as_int64());
            srtp_->UpdateRtpHeaderExtensionMap({{RtpExtension::kAudioLevelUri, levelId}});
            auto fingerprint = SSLFingerprint::CreateFromRfc4572(
                "sha-256", std::string(o.at("fingerprint").as_string()));
            if (!fingerprint) {
                std::cerr << "provider_peer: bad fingerprint" << std::endl;
                return true;
            }
            const RTCError result =
                dtls_->SetRemoteParameters(fingerprint->algorithm, fingerprint->digest.data(),
                                           fingerprint->digest.size(), dtlsRole_);
            if (!result.ok()) std::cerr << "provider_peer: " << result.message() << std::endl;
        } else if (type == "candidate") {
            SdpParseError error;
            auto candidate =
                CreateIceCandidate("0", 0, std::string(o.at("candidate").as_string()), &error);
            if (candidate) ice_->AddRemoteCandidate(candidate->candidate());
        } else if (type == "send" && provider_) {
            provider_->send_data_channel_message(
                Pattern(static_cast<size_t>(o.at("size").as_int64()),
                        static_cast<int>(o.at("seed").as_int64())));
        } else if (type == "drop") {
            provider_.reset();
        }
        return true;
    }

private:
    // As a connection does: the provider hears whether ICE is connected and DTLS-SRTP writable.
    void UpdateConnected() {
        if (!provider_) return;
        const IceTransportState ice = ice_->GetIceTransportState();
        provider_->update_is_connected(
            (ice == IceTransportState::kConnected || ice == IceTransportState::kCompleted) &&
            srtp_->IsWritable(false));
    }

    Thread* thread_;
    SSLRole dtlsRole_;
    bool opener_;
    Environment env_;
    std::unique_ptr<PhysicalSocketFactory> socketFactory_;
    std::unique_ptr<BasicPacketSocketFactory> packetFactory_;
    std::unique_ptr<BasicNetworkManager> networkManager_;
    std::unique_ptr<BasicAsyncDnsResolverFactory> dnsFactory_;
    std::unique_ptr<BasicPortAllocator> allocator_;
    std::unique_ptr<P2PTransportChannel> ice_;
    scoped_refptr<RTCCertificate> certificate_;
    std::unique_ptr<DtlsTransportInternalImpl> dtls_;
    std::unique_ptr<WrappedDtlsSrtpTransport> srtp_;
    std::unique_ptr<SctpDataChannelProviderInterfaceImpl> provider_;
    int rtpReports_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string dtlsRole = argc > 1 ? argv[1] : "client";
    const std::string channelRole = argc > 2 ? argv[2] : "opener";
    std::unique_ptr<Thread> thread = Thread::CreateWithSocketServer();
    thread->Start();
    Peer peer(thread.get(), dtlsRole == "server" ? SSL_SERVER : SSL_CLIENT,
              channelRole == "opener");
    thread->BlockingCall([&] { peer.Start(); });
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!thread->BlockingCall([&] { return peer.Handle(line); })) break;
    }
    thread->BlockingCall([&] { peer.Stop(); });
    thread->Stop();
    return 0;
}
