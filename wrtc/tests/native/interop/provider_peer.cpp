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

#include <iostream>
#include <memory>
#include <string>

#include "kit/base/field_trials.h"
#include "kit/base/thread.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/p2p/tests/interop/json_lines_peer.h"
#include "kit/rtp/rtp_header_extensions.h"

namespace {

using namespace webrtc;
using testing::EmitJson;
using wrtc::interfaces::SctpDataChannelProviderInterfaceImpl;
using wrtc::interfaces::WrappedDtlsSrtpTransport;

constexpr int kRtpReportsLimit = 5;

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
        : thread_(thread),
          dtlsRole_(dtlsRole),
          opener_(opener),
          env_(CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr)) {}

    void Start() {
        const IceParameters local = ice_.Create(thread_, env_, ICEROLE_CONTROLLED);
        ice_.channel()->SubscribeIceTransportStateChanged(
            [this](IceTransportInternal*) { UpdateConnected(); });

        certificate_ = RTCCertificateGenerator::GenerateCertificate(KeyParams::ECDSA(), {});
        CryptoOptions options;
        options.srtp.enable_gcm_crypto_suites = true;
        dtls_ = std::make_unique<DtlsTransportInternalImpl>(env_, ice_.channel(), options);
        dtls_->SetLocalCertificate(certificate_);
        dtls_->SetDtlsRole(dtlsRole_);
        dtls_->SubscribeDtlsTransportState(
            this, [this](DtlsTransportInternal*, DtlsTransportState state) {
                EmitJson({{"type", "dtls"}, {"state", static_cast<int>(state)}});
                UpdateConnected();
            });
        srtp_ = std::make_unique<WrappedDtlsSrtpTransport>(
            true, env_.field_trials(), [this](RtpPacketReceived packet) {
                if (rtpReports_ >= kRtpReportsLimit) return;
                ++rtpReports_;
                bool voice = false;
                uint8_t level = 0;
                const bool hasLevel = packet.GetExtension<AudioLevelExtension>(&voice, &level);
                EmitJson({{"type", "rtp"},
                          {"ssrc", packet.Ssrc()},
                          {"pt", packet.PayloadType()},
                          {"seq", packet.SequenceNumber()},
                          {"level", hasLevel ? static_cast<int>(level) : -1}});
            });
        srtp_->SetDtlsTransports(dtls_.get(), nullptr);
        srtp_->SubscribeReadyToSend(this, [this](bool) { UpdateConnected(); });
        provider_ = std::make_unique<SctpDataChannelProviderInterfaceImpl>(env_, dtls_.get(),
                                                                           opener_, thread_);
        provider_->on_state_changed([](bool open) {
            EmitJson({{"type", "state"}, {"open", open}});
        });
        provider_->on_message_received([](const bytes::binary& message) {
            EmitJson({{"type", "message"}, {"size", message.size()}, {"hash", Hash(message)}});
        });

        auto fingerprint = SSLFingerprint::CreateFromCertificate(*certificate_);
        EmitJson({{"type", "params"},
                  {"ufrag", local.ufrag},
                  {"pwd", local.pwd},
                  {"fingerprint", fingerprint->GetRfc4572Fingerprint()}});
        ice_.Gather();
    }

    void Stop() {
        provider_.reset();
        srtp_.reset();
        dtls_.reset();
        ice_.Destroy();
    }

    bool Handle(const boost::json::object& o) {
        const std::string type = o.contains("type") ? testing::JsonString(o, "type") : "";
        if (type == "quit") return false;
        if (type == "params") {
            ice_.SetRemoteParameters(o);
            const int levelId = static_cast<int>(o.at("audio_level_id").as_int64());
            srtp_->UpdateRtpHeaderExtensionMap({{RtpExtension::kAudioLevelUri, levelId}});
            auto fingerprint =
                SSLFingerprint::CreateFromRfc4572("sha-256", testing::JsonString(o, "fingerprint"));
            if (!fingerprint) {
                std::cerr << "provider_peer: bad fingerprint" << std::endl;
                return true;
            }
            const RTCError result =
                dtls_->SetRemoteParameters(fingerprint->algorithm, fingerprint->digest.data(),
                                           fingerprint->digest.size(), dtlsRole_);
            if (!result.ok()) std::cerr << "provider_peer: " << result.message() << std::endl;
        } else if (type == "candidate") {
            ice_.AddRemoteCandidate(o);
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
        const IceTransportState ice = ice_.channel()->GetIceTransportState();
        provider_->update_is_connected(
            (ice == IceTransportState::kConnected || ice == IceTransportState::kCompleted) &&
            srtp_->IsWritable(false));
    }

    Thread* thread_;
    SSLRole dtlsRole_;
    bool opener_;
    Environment env_;
    testing::JsonLinesIceTransport ice_;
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
    testing::RunJsonLines(thread.get(),
                          [&](const boost::json::object& o) { return peer.Handle(o); });
    thread->BlockingCall([&] { peer.Stop(); });
    thread->Stop();
    return 0;
}
