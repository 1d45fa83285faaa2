// A kit Call over ICE and DTLS-SRTP, driven over stdin/stdout with one JSON object per line, to
// try its congestion control against another WebRTC implementation. It sends one stand-in video
// stream that uses exactly its share of the Call's target: padding-only packets on the stream's
// RTX SSRC, as a sender probes with, each with a transport-wide sequence number, so that the
// other side's transport feedback about them is all that moves the target. Everything the other
// side sends goes to the Call, whose transport feedback about it goes back.
//
// Out: {"type":"params","ufrag","pwd","fingerprint","video_ssrc","rtx_ssrc"},
//      {"type":"candidate","candidate"}, {"type":"ice"|"dtls",...},
//      {"type":"stats","target_kbps","acked_kbps","rtt_ms","sent_kbps","received_packets",
//       "rtcp_received","rtcp_sent"} every 500 ms.
// In:  {"type":"params","ufrag","pwd","fingerprint","rtx_pt","extensions":[{"uri","id"}],
//       "payload_types":[...]} (the other side's transport, the RTX payload type to pad with,
//      the header extensions and the payload types it sends), {"type":"candidate","candidate"},
//      {"type":"quit"}.
// Arguments: the DTLS role, "client" or "server" (the kit side is ICE-controlled); then
// "no-feedback" for a control run in which the Call's transport feedback is withheld.
#include <boost/json.hpp>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kit/base/time_utils.h"
#include "kit/call/call.h"
#include "kit/dtls/tests/interop/json_peer_transport.h"
#include "kit/rtp/rtp_demuxer.h"
#include "kit/rtp/rtp_header_extension_map.h"
#include "kit/rtp/rtp_header_extensions.h"

namespace {

using namespace webrtc;
using testing::EmitJson;

constexpr uint32_t kVideoSsrc = 0x43430001;
constexpr uint32_t kRtxSsrc = 0x43430002;
constexpr TimeDelta kTick = TimeDelta::Millis(10);
constexpr int kStatsEveryTicks = 50;
// The most padding one RTP packet can carry.
constexpr size_t kPaddingPerPacket = 255;
constexpr BitrateConstraints kBitrate{
    .min_bitrate_bps = 30'000, .start_bitrate_bps = 300'000, .max_bitrate_bps = 2'500'000};

// Set by a second argument "no-feedback".
bool g_withhold_feedback = false;

bool IsTransportFeedback(std::span<const uint8_t> rtcp) {
    // RTPFB (205) with format 15; the Call sends each feedback packet on its own.
    return rtcp.size() >= 2 && rtcp[1] == 205 && (rtcp[0] & 0x1f) == 15;
}

// The Call's streams send through the SRTP transport, on its thread.
class SrtpTransport : public Transport {
public:
    explicit SrtpTransport(DtlsSrtpTransport* srtp) : srtp_(srtp) {}
    bool SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& rtp_options) override {
        if (!srtp_->IsSrtpActive()) return false;
        PacketOptions options;
        options.packet_id = rtp_options.packet_id;
        options.info_signaled_after_sent.included_in_feedback = rtp_options.included_in_feedback;
        options.info_signaled_after_sent.included_in_allocation =
            rtp_options.included_in_allocation;
        options.info_signaled_after_sent.packet_size_bytes = packet.size();
        CopyOnWriteBuffer buffer(packet);
        if (!srtp_->SendRtpPacket(&buffer, options, 0)) return false;
        bytes_sent += packet.size();
        return true;
    }
    bool SendRtcp(std::span<const uint8_t> packet) override {
        if (!srtp_->IsSrtpActive()) return false;
        // The control run: the other side hears nothing of what arrived.
        if (g_withhold_feedback && IsTransportFeedback(packet)) return true;
        CopyOnWriteBuffer buffer(packet);
        ++rtcp_sent;
        return srtp_->SendRtcpPacket(&buffer, PacketOptions(), 0);
    }
    uint64_t bytes_sent = 0;
    int rtcp_sent = 0;

private:
    DtlsSrtpTransport* srtp_;
};

// Fills its share of the target with padding, every tick.
class PaddingSender : public BitrateAllocatorObserver {
public:
    PaddingSender(Call& call, Transport& transport, uint8_t rtx_payload_type,
                  const std::vector<RtpExtension>& extensions)
        : call_(call), rtx_payload_type_(rtx_payload_type), extensions_(extensions) {
        sender_ = call.GetTransportControllerSend()->CreatePacketSender(&transport,
                                                                        RtpPacketMediaType::kVideo);
        call.RegisterSendStream(this, {.ssrcs = {kVideoSsrc, kRtxSsrc},
                                       .local_ssrc = kVideoSsrc,
                                       .deliver_rtcp = nullptr,
                                       .deliver_rtp = nullptr,
                                       .next_rtcp_deadline = nullptr,
                                       .on_rtcp_timer = nullptr,
                                       .rtt = nullptr,
                                       .rtcp_transport = &transport});
        call.bitrate_allocator()->AddObserver(this, {.min_bitrate = DataRate::KilobitsPerSec(30)});
    }
    ~PaddingSender() override {
        call_.bitrate_allocator()->RemoveObserver(this);
        call_.UnregisterStream(this);
    }

    void OnBitrateUpdated(const BitrateAllocationUpdate& update) override {
        rate_ = update.target_bitrate;
    }

    // `elapsed`: the time since the last tick, which on a busy machine is more than kTick.
    void Tick(TimeDelta elapsed) {
        budget_ += rate_ * elapsed;
        std::vector<RtpPacketSender::Packet> packets;
        while (budget_ > DataSize::Zero()) {
            auto packet = std::make_unique<RtpPacketToSend>(&extensions_);
            packet->SetPayloadType(rtx_payload_type_);
            packet->SetSsrc(kRtxSsrc);
            packet->SetSequenceNumber(sequence_number_++);
            packet->SetTimestamp(static_cast<uint32_t>(TimeMillis() * 90));
            packet->ReserveExtension<TransportSequenceNumber>();
            packet->ReserveExtension<AbsoluteSendTime>();
            packet->SetPadding(kPaddingPerPacket);
            budget_ -= DataSize::Bytes(static_cast<int64_t>(packet->size()));
            packets.push_back({.packet = std::move(packet), .retransmission = false});
        }
        sender_->EnqueuePackets(std::move(packets));
    }

private:
    Call& call_;
    const uint8_t rtx_payload_type_;
    const RtpHeaderExtensionMap extensions_;
    std::unique_ptr<RtpTransportControllerSend::StreamSender> sender_;
    DataRate rate_;
    DataSize budget_;
    uint16_t sequence_number_ = 1000;
};

class Peer : public RtpPacketSinkInterface {
public:
    Peer(Thread* thread, SSLRole dtls_role) : thread_(thread), transport_(thread, dtls_role) {}

    void Start() {
        transport_.Start({{"video_ssrc", kVideoSsrc}, {"rtx_ssrc", kRtxSsrc}});
        srtp_ = transport_.srtp();
        send_transport_ = std::make_unique<SrtpTransport>(srtp_);
        CallConfig config(transport_.env(), thread_);
        config.bitrate_config = kBitrate;
        call_ = Call::Create(config);
        srtp_->SubscribeRtcpPacketReceived(this, [this](CopyOnWriteBuffer* packet, int64_t) {
            ++rtcp_received_;
            call_->Receiver()->DeliverRtcpPacket(*packet);
        });
        srtp_->SubscribeSentPacket(
            this, [this](const SentPacketInfo& sent) { call_->OnSentPacket(sent); });
        last_tick_ = last_stats_ = Timestamp::Micros(TimeMicros());
        thread_->PostDelayedTask([this] { Tick(); }, kTick);
    }

    bool Handle(const boost::json::object& message) {
        const std::string type(message.at("type").as_string());
        if (type == "params") {
            if (!transport_.SetRemoteParameters(message)) return false;
            for (const auto& e : message.at("extensions").as_array()) {
                const auto& extension = e.as_object();
                extensions_.emplace_back(std::string(extension.at("uri").as_string()),
                                         static_cast<int>(extension.at("id").as_int64()));
            }
            srtp_->UpdateRtpHeaderExtensionMap(extensions_);
            received_extensions_ = RtpHeaderExtensionMap(extensions_);
            RtpDemuxerCriteria criteria;
            for (const auto& pt : message.at("payload_types").as_array()) {
                criteria.payload_types().insert(static_cast<uint8_t>(pt.as_int64()));
            }
            srtp_->RegisterRtpDemuxerSink(criteria, this);
            sender_ = std::make_unique<PaddingSender>(
                *call_, *send_transport_, static_cast<uint8_t>(message.at("rtx_pt").as_int64()),
                extensions_);
        } else if (type == "candidate") {
            transport_.AddRemoteCandidate(message);
        }
        return true;
    }

    void Stop() {
        stopped_ = true;
        srtp_->UnregisterRtpDemuxerSink(this);
        srtp_->UnsubscribeRtcpPacketReceived(this);
        srtp_->UnsubscribeSentPacket(this);
        sender_.reset();
        call_.reset();
        transport_.Stop();
    }

    void OnRtpPacket(const RtpPacketReceived& packet) override {
        RtpPacketReceived copy = packet;
        copy.IdentifyExtensions(&received_extensions_);
        call_->Receiver()->DeliverRtpPacket(MediaType::VIDEO, std::move(copy), nullptr);
    }

private:
    void Tick() {
        if (stopped_) return;
        // The ticks come late on a busy machine: what is sent and reported follows the clock,
        // so that the stream still uses its whole share and the rates shown are the real ones.
        const Timestamp now = Timestamp::Micros(TimeMicros());
        const TimeDelta elapsed = now - last_tick_;
        last_tick_ = now;
        if (sender_ && srtp_->IsSrtpActive()) sender_->Tick(elapsed);
        if (++ticks_ % kStatsEveryTicks == 0) {
            const auto stats = call_->GetTransportControllerSend()->GetStats();
            const auto call_stats = call_->GetStats();
            const uint64_t sent = send_transport_->bytes_sent;
            EmitJson(
                {{"type", "stats"},
                 {"target_kbps", stats.target_rate.kbps()},
                 {"acked_kbps", stats.acknowledged_rate ? stats.acknowledged_rate->kbps() : -1},
                 {"rtt_ms", stats.rtt.IsFinite() ? stats.rtt.ms() : -1},
                 {"sent_kbps", (DataSize::Bytes(static_cast<int64_t>(sent - last_bytes_sent_)) /
                                (now - last_stats_))
                                   .kbps()},
                 {"received_packets",
                  call_stats.rtp_packets_routed + call_stats.rtp_packets_unknown_ssrc},
                 {"rtcp_received", rtcp_received_},
                 {"rtcp_sent", send_transport_->rtcp_sent}});
            last_bytes_sent_ = sent;
            last_stats_ = now;
        }
        thread_->PostDelayedTask([this] { Tick(); }, kTick);
    }

    Thread* thread_;
    testing::JsonPeerTransport transport_;
    DtlsSrtpTransport* srtp_ = nullptr;
    std::unique_ptr<SrtpTransport> send_transport_;
    std::unique_ptr<Call> call_;
    std::unique_ptr<PaddingSender> sender_;
    std::vector<RtpExtension> extensions_;
    RtpHeaderExtensionMap received_extensions_;
    int rtcp_received_ = 0;
    uint64_t last_bytes_sent_ = 0;
    Timestamp last_tick_ = Timestamp::MinusInfinity();
    Timestamp last_stats_ = Timestamp::MinusInfinity();
    int ticks_ = 0;
    bool stopped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    g_withhold_feedback = argc > 2 && std::string(argv[2]) == "no-feedback";
    return webrtc::testing::RunJsonPeer<Peer>(argc, argv);
}
