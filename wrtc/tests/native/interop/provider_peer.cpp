// A native transport (ICE, DTLS, the DTLS-SRTP wrapper and the data-channel provider) driven over
// stdin/stdout with one JSON object per line, so that a script can pair it with another WebRTC
// implementation.
//
// Out: the shared transport's lines ({"type":"params"}, {"type":"candidate"}, {"type":"ice"},
//      {"type":"dtls"}), and {"type":"state","open"}, {"type":"message","size","hash"},
//      {"type":"rtp","ssrc","pt","seq","level"} (the wrapper's callback, first few packets).
// In:  {"type":"params","ufrag","pwd","fingerprint","audio_level_id"},
//      {"type":"candidate","candidate"}, {"type":"send","size","seed"} (a printable pattern),
//      {"type":"drop"} (the provider goes, and with it the association), {"type":"quit"}.
// Arguments: the DTLS role ("client" or "server") and the channel role ("opener" or "acker").
// The native side is ICE-controlled.
#include <wrtc/interfaces/sctp_data_channel_provider_interface_impl.hpp>
#include <wrtc/interfaces/wrapped_dtls_srtp_transport.hpp>

#include <memory>
#include <string>

#include "kit/dtls/tests/interop/json_peer_transport.h"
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
        : transport_(thread, dtlsRole,
                     [this](const FieldTrialsView& trials) {
                         return std::make_unique<WrappedDtlsSrtpTransport>(
                             true, trials, [this](RtpPacketReceived packet) { Report(packet); });
                     }),
          opener_(opener) {}

    void Start() {
        transport_.Start();
        transport_.ice()->SubscribeIceTransportStateChanged(
            [this](IceTransportInternal*) { UpdateConnected(); });
        transport_.dtls()->SubscribeDtlsTransportState(
            this, [this](DtlsTransportInternal*, DtlsTransportState) { UpdateConnected(); });
        transport_.srtp()->SubscribeReadyToSend(this, [this](bool) { UpdateConnected(); });
        provider_ = std::make_unique<SctpDataChannelProviderInterfaceImpl>(
            transport_.env(), transport_.dtls(), opener_, transport_.thread());
        provider_->on_state_changed([](bool open) {
            EmitJson({{"type", "state"}, {"open", open}});
        });
        provider_->on_message_received([](const bytes::binary& message) {
            EmitJson({{"type", "message"}, {"size", message.size()}, {"hash", Hash(message)}});
        });
    }

    void Stop() {
        transport_.srtp()->UnsubscribeReadyToSend(this);
        transport_.dtls()->UnsubscribeDtlsTransportState(this);
        provider_.reset();
        transport_.Stop();
    }

    bool Handle(const boost::json::object& o) {
        const std::string type(o.at("type").as_string());
        if (type == "params") {
            const int levelId = static_cast<int>(o.at("audio_level_id").as_int64());
            transport_.srtp()->UpdateRtpHeaderExtensionMap(
                {{RtpExtension::kAudioLevelUri, levelId}});
            transport_.SetRemoteParameters(o);
        } else if (type == "candidate") {
            transport_.AddRemoteCandidate(o);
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
    void Report(const RtpPacketReceived& packet) {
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
    }

    // As a connection does: the provider hears whether ICE is connected and DTLS-SRTP writable.
    void UpdateConnected() {
        if (!provider_) return;
        const IceTransportState ice = transport_.ice()->GetIceTransportState();
        provider_->update_is_connected(
            (ice == IceTransportState::kConnected || ice == IceTransportState::kCompleted) &&
            transport_.srtp()->IsWritable(false));
    }

    testing::JsonPeerTransport transport_;
    bool opener_;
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
    testing::RunJsonLines(
        thread.get(), [&] { peer.Start(); },
        [&](const boost::json::object& o) { return peer.Handle(o); }, [&] { peer.Stop(); });
    thread->Stop();
    return 0;
}
