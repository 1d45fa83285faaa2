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
#include <iostream>
#include <memory>
#include <string>

#include "kit/base/field_trials.h"
#include "kit/base/thread.h"
#include "kit/dtls/dtls_srtp_transport.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/p2p/tests/interop/json_lines_peer.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/sctp/tests/test_data_channel_endpoint.h"

namespace {

using namespace webrtc;
using testing::EmitJson;

constexpr int kRtpReportsLimit = 5;

struct RtpReporter : public RtpPacketSinkInterface {
    void OnRtpPacket(const RtpPacketReceived& packet) override {
        if (reported >= kRtpReportsLimit) return;
        ++reported;
        bool voice = false;
        uint8_t level = 0;
        const bool has_level = packet.GetExtension<AudioLevelExtension>(&voice, &level);
        EmitJson({{"type", "rtp"},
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
        const IceParameters local = ice_.Create(thread_, env_, ICEROLE_CONTROLLED);
        ice_.channel()->SubscribeIceTransportStateChanged([this](IceTransportInternal*) {
            EmitJson({{"type", "ice"},
                      {"state", static_cast<int>(ice_.channel()->GetIceTransportState())}});
            MaybeStartSctp();
        });

        certificate_ = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
        CryptoOptions options;
        options.srtp.enable_gcm_crypto_suites = true;
        dtls_ = std::make_unique<DtlsTransportInternalImpl>(env_, ice_.channel(), options);
        dtls_->SetLocalCertificate(certificate_);
        dtls_->SetDtlsRole(dtls_role_);
        dtls_->SubscribeDtlsTransportState(this, [this](DtlsTransportInternal*,
                                                        DtlsTransportState state) {
            int suite = 0;
            dtls_->GetSrtpCryptoSuite(&suite);
            EmitJson({{"type", "dtls"}, {"state", static_cast<int>(state)}, {"srtp_suite", suite}});
            MaybeStartSctp();
        });
        srtp_ = std::make_unique<DtlsSrtpTransport>(true, trials_);
        srtp_->SetDtlsTransports(dtls_.get(), nullptr);
        srtp_->SubscribeReadyToSend(this, [this](bool) { MaybeStartSctp(); });
        data_ = std::make_unique<testing::DataChannelEndpoint>(env_, dtls_.get(), true, thread_);
        data_->on_state = [](DataChannelInterface::DataState state) {
            if (state == DataChannelInterface::kOpen) EmitJson({{"type", "open"}});
        };
        data_->on_message = [](const DataBuffer& buffer) {
            EmitJson({{"type", "message"},
                      {"text", std::string(buffer.data.data<char>(), buffer.size())},
                      {"binary", buffer.binary}});
        };

        auto fingerprint = SSLFingerprint::CreateFromCertificate(*certificate_);
        EmitJson({{"type", "params"},
                  {"ufrag", local.ufrag},
                  {"pwd", local.pwd},
                  {"fingerprint", fingerprint->GetRfc4572Fingerprint()}});
        ice_.Gather();
    }

    void Stop() {
        data_.reset();
        srtp_.reset();
        dtls_.reset();
        ice_.Destroy();
    }

    bool Handle(const boost::json::object& o) {
        const std::string type = o.contains("type") ? testing::JsonString(o, "type") : "";
        if (type == "quit") return false;
        if (type == "params") {
            ice_.SetRemoteParameters(o);
            const int level_id = static_cast<int>(o.at("audio_level_id").as_int64());
            srtp_->UpdateRtpHeaderExtensionMap({{RtpExtension::kAudioLevelUri, level_id}});
            RtpDemuxerCriteria criteria;
            criteria.payload_types().insert(
                static_cast<uint8_t>(o.at("audio_payload_type").as_int64()));
            srtp_->RegisterRtpDemuxerSink(criteria, &rtp_);
            auto fingerprint =
                SSLFingerprint::CreateFromRfc4572("sha-256", testing::JsonString(o, "fingerprint"));
            if (!fingerprint) {
                std::cerr << "dtls_peer: bad fingerprint" << std::endl;
                return true;
            }
            const RTCError result =
                dtls_->SetRemoteParameters(fingerprint->algorithm, fingerprint->digest.data(),
                                           fingerprint->digest.size(), dtls_role_);
            if (!result.ok()) std::cerr << "dtls_peer: " << result.message() << std::endl;
        } else if (type == "candidate") {
            ice_.AddRemoteCandidate(o);
        } else if (type == "send") {
            const std::string text(o.at("text").as_string());
            data_->SendMessage(CopyOnWriteBuffer(std::string_view(text)), false);
        }
        return true;
    }

private:
    // As a connection does: SCTP starts once ICE is connected and DTLS-SRTP is writable.
    void MaybeStartSctp() {
        const IceTransportState ice = ice_.channel()->GetIceTransportState();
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
    testing::JsonLinesIceTransport ice_;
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
    testing::RunJsonLines(thread.get(),
                          [&](const boost::json::object& o) { return peer.Handle(o); });
    thread->BlockingCall([&] { peer.Stop(); });
    thread->Stop();
    return 0;
}
