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
#include <memory>
#include <string>

#include "kit/dtls/tests/interop/json_peer_transport.h"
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
    Peer(Thread* thread, SSLRole dtls_role) : transport_(thread, dtls_role) {}

    void Start() {
        transport_.Start();
        transport_.ice()->SubscribeIceTransportStateChanged([this](IceTransportInternal*) { MaybeStartSctp(); });
        transport_.dtls()->SubscribeDtlsTransportState(
            this, [this](DtlsTransportInternal*, DtlsTransportState) { MaybeStartSctp(); });
        transport_.srtp()->SubscribeReadyToSend(this, [this](bool) { MaybeStartSctp(); });
        data_ = std::make_unique<testing::DataChannelEndpoint>(transport_.env(), transport_.dtls(), true,
                                                               transport_.thread());
        data_->on_state = [](DataChannelInterface::DataState state) {
            if (state == DataChannelInterface::kOpen) EmitJson({{"type", "open"}});
        };
        data_->on_message = [](const DataBuffer& buffer) {
            EmitJson({{"type", "message"},
                      {"text", std::string(buffer.data.data<char>(), buffer.size())},
                      {"binary", buffer.binary}});
        };
    }

    void Stop() {
        // Taking the transport apart reports its last changes to the subscriptions above, while
        // the transport is half gone: nothing may look at it, let alone start, from then on.
        stopped_ = true;
        data_.reset();
        transport_.Stop();
    }

    bool Handle(const boost::json::object& o) {
        const std::string type(o.at("type").as_string());
        if (type == "params") {
            const int level_id = static_cast<int>(o.at("audio_level_id").as_int64());
            transport_.srtp()->UpdateRtpHeaderExtensionMap({{RtpExtension::kAudioLevelUri, level_id}});
            RtpDemuxerCriteria criteria;
            criteria.payload_types().insert(static_cast<uint8_t>(o.at("audio_payload_type").as_int64()));
            transport_.srtp()->RegisterRtpDemuxerSink(criteria, &rtp_);
            transport_.SetRemoteParameters(o);
        } else if (type == "candidate") {
            transport_.AddRemoteCandidate(o);
        } else if (type == "send") {
            const std::string text(o.at("text").as_string());
            data_->SendMessage(CopyOnWriteBuffer(std::string_view(text)), false);
        }
        return true;
    }

private:
    // As a connection does: SCTP starts once ICE is connected and DTLS-SRTP is writable.
    void MaybeStartSctp() {
        if (stopped_) return;
        const IceTransportState ice = transport_.ice()->GetIceTransportState();
        const bool connected = (ice == IceTransportState::kConnected ||
                                ice == IceTransportState::kCompleted) &&
                               transport_.srtp()->IsWritable(false);
        if (connected && !sctp_started_) {
            sctp_started_ = true;
            data_->Start();
        }
    }

    testing::JsonPeerTransport transport_;
    std::unique_ptr<testing::DataChannelEndpoint> data_;
    RtpReporter rtp_;
    bool sctp_started_ = false;
    bool stopped_ = false;
};

}  // namespace

int main(int argc, char** argv) { return webrtc::testing::RunJsonPeer<Peer>(argc, argv); }
