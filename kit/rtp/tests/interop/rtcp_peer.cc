// A kit endpoint (ICE, DTLS, DTLS-SRTP) driven over stdin/stdout with one JSON object per line,
// so that a script can pair it with another WebRTC implementation and see what RTCP that
// implementation sends: every received RTCP packet is parsed by the kit and summarized. It also
// reports, as a receiver should, on the audio the other side sends: receive statistics and the
// report generator make its SRs (RRs before it sends) with report blocks and LSR/DLSR, so the
// other side can measure the round-trip time from them.
//
// Out: {"type":"params","ufrag","pwd","fingerprint"}, {"type":"candidate","candidate"},
//      {"type":"dtls","state":N}, {"type":"rtcp","valid","malformed","ignored","packets":[...]}
//      where each packet is {"kind", ...its fields}.
// In:  {"type":"params","ufrag","pwd","fingerprint"}, {"type":"candidate","candidate"},
//      {"type":"rtp","ssrc","pt","seq","timestamp","transport_seq_id","transport_seq",
//       "payload":[bytes]} (sent as the kit's own source), {"type":"quit"}.
//      RTP arriving with payload type 111 is counted in the receive statistics.
// Argument: the DTLS role, "client" or "server". The kit side is ICE-controlled.
#include <boost/json.hpp>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include "kit/base/field_trials.h"
#include "kit/base/random.h"
#include "kit/base/thread.h"
#include "kit/base/time_utils.h"
#include "kit/dtls/dtls_srtp_transport.h"
#include "kit/dtls/dtls_transport_internal_impl.h"
#include "kit/dtls/ssl_fingerprint.h"
#include "kit/net/network.h"
#include "kit/net/packet_socket_factory.h"
#include "kit/net/socket_factory.h"
#include "kit/p2p/basic_port_allocator.h"
#include "kit/p2p/ice_candidate.h"
#include "kit/p2p/p2p_transport_channel.h"
#include "kit/rtp/rtcp_compound.h"
#include "kit/rtp/rtcp_report_generator.h"
#include "kit/rtp/rtp_header_extensions.h"

namespace {

using namespace webrtc;

constexpr int kComponent = 1;
constexpr uint8_t kAudioPayloadType = 111;
constexpr int kAudioClockRate = 48'000;
constexpr uint32_t kLocalSsrc = 0x10203040;
constexpr int kVideoClockRate = 90'000;
// A report can leave up to about this much later than it falls due.
constexpr TimeDelta kReportPoll = TimeDelta::Millis(50);
// Enough to see every kind a peer sends in a few seconds, bounded so a chatty peer cannot flood.
constexpr int kRtcpReportsLimit = 400;

// Guards std::cout, so that lines written from different threads cannot interleave.
std::mutex g_out_mutex;

// std::endl flushes as well as ending the line, so a script reading the pipe gets the message at
// once instead of when a buffer fills.
void Emit(const boost::json::object& message) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::cout << boost::json::serialize(message) << std::endl;
}

// Tests the packet variant against one type after another and adds the fields of the one that
// matches. A type without a branch here yields an object with "ssrc" but no "kind", which a
// reading script has to allow for.
boost::json::object Summarize(const rtcp::Packet& packet) {
    boost::json::object out;
    out["ssrc"] = rtcp::SenderSsrcOf(packet);
    // Shared by the SR and RR branches, whose report blocks have the same form. Boost.JSON turns a
    // braced list of string-and-value pairs into an object, so each push adds one object to the
    // array.
    auto blocks = [](const std::vector<rtcp::ReportBlock>& report_blocks) {
        boost::json::array list;
        for (const auto& b : report_blocks) {
            list.push_back({{"ssrc", b.source_ssrc()},
                            {"fraction", b.fraction_lost()},
                            {"lost", b.cumulative_lost()},
                            {"highest", b.extended_high_seq_num()},
                            {"jitter", b.jitter()},
                            {"lsr", b.last_sr()},
                            {"dlsr", b.delay_since_last_sr()}});
        }
        return list;
    };
    if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet)) {
        out["kind"] = "sr";
        out["packets"] = sr->sender_packet_count();
        out["blocks"] = blocks(sr->report_blocks());
    } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) {
        out["kind"] = "rr";
        out["blocks"] = blocks(rr->report_blocks());
    } else if (const auto* sdes = std::get_if<rtcp::Sdes>(&packet)) {
        out["kind"] = "sdes";
        boost::json::array names;
        for (const auto& chunk : sdes->chunks()) names.push_back(boost::json::string(chunk.cname));
        out["cnames"] = names;
    } else if (std::holds_alternative<rtcp::Bye>(packet)) {
        out["kind"] = "bye";
    } else if (const auto* nack = std::get_if<rtcp::Nack>(&packet)) {
        out["kind"] = "nack";
        out["media"] = nack->media_ssrc();
        boost::json::array ids;
        for (uint16_t id : nack->packet_ids()) ids.push_back(id);
        out["ids"] = ids;
    } else if (const auto* pli = std::get_if<rtcp::Pli>(&packet)) {
        out["kind"] = "pli";
        out["media"] = pli->media_ssrc();
    } else if (const auto* fir = std::get_if<rtcp::Fir>(&packet)) {
        out["kind"] = "fir";
        out["requests"] = fir->requests().size();
    } else if (const auto* remb = std::get_if<rtcp::Remb>(&packet)) {
        out["kind"] = "remb";
        out["bitrate"] = remb->bitrate_bps();
    } else if (const auto* tcc = std::get_if<rtcp::TransportFeedback>(&packet)) {
        out["kind"] = "tcc";
        out["media"] = tcc->media_ssrc();
        out["base"] = tcc->base_sequence();
        out["count"] = tcc->packets().size();
        out["received"] = tcc->received_count();
    } else if (std::holds_alternative<rtcp::ExtendedReports>(packet)) {
        out["kind"] = "xr";
    }
    return out;
}

// Owns the whole transport stack, from sockets through ICE and DTLS to SRTP, and the RTCP
// reporting on top. Start, Handle and Stop are run on `thread_` by main, and the poll for reports
// is posted there too, so the members they share need no lock.
class Peer : public RtpPacketSinkInterface {
public:
    // Only stores its arguments and makes the environment; the network objects are made in Start,
    // which runs on the network thread.
    Peer(Thread* thread, SSLRole dtls_role)
        : thread_(thread), dtls_role_(dtls_role), trials_(""),
          env_(CreateEnvironment(std::make_unique<FieldTrials>(""), nullptr)) {}

    // Builds the stack from the bottom up, because each layer is given a raw pointer to the one
    // beneath it. Callbacks are subscribed before gathering starts, so no candidate or state
    // change is missed, and the local parameters are written out before the first candidate.
    void Start() {
        socket_factory_ = std::make_unique<PhysicalSocketFactory>(thread_->socketserver());
        packet_factory_ = std::make_unique<BasicPacketSocketFactory>(socket_factory_.get());
        network_manager_ = std::make_unique<BasicNetworkManager>();
        dns_factory_ = std::make_unique<BasicAsyncDnsResolverFactory>();
        allocator_ = std::make_unique<BasicPortAllocator>(env_, network_manager_.get(),
                                                          packet_factory_.get());
        // Without TCP ports the candidates offered are UDP ones.
        allocator_->set_flags(PORTALLOCATOR_DISABLE_TCP);
        allocator_->Initialize();
        IceTransportInit init(env_);
        init.port_allocator = allocator_.get();
        init.async_dns_resolver_factory = dns_factory_.get();
        ice_ = P2PTransportChannel::Create("transport", kComponent, std::move(init));
        const IceParameters local(CreateRandomString(ICE_UFRAG_LENGTH),
                                  CreateRandomString(ICE_PWD_LENGTH), false);
        ice_->SetIceParameters(local);
        // The controlled side leaves the final choice of the candidate pair to the other peer.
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
        dtls_->SubscribeDtlsTransportState(this, [](DtlsTransportInternal*, DtlsTransportState state) {
            Emit({{"type", "dtls"}, {"state", static_cast<int>(state)}});
        });
        srtp_ = std::make_unique<DtlsSrtpTransport>(true, trials_);
        // There is no second transport for RTCP: RTP and RTCP share the one DTLS transport.
        srtp_->SetDtlsTransports(dtls_.get(), nullptr);
        srtp_->SubscribeRtcpPacketReceived(this, [this](CopyOnWriteBuffer* packet, int64_t) {
            OnRtcp(*packet);
        });
        // The criteria name a payload type and no SSRC, so audio reaches OnRtpPacket without the
        // script having to announce the other side's SSRC.
        RtpDemuxerCriteria audio;
        audio.payload_types().insert(kAudioPayloadType);
        srtp_->RegisterRtpDemuxerSink(audio, this);
        RtcpReportGenerator::Config reports;
        reports.local_ssrc = kLocalSsrc;
        reports.cname = "kit";
        // The generator is given the 90 kHz video clock; received audio gets its own 48 kHz rate
        // packet by packet in OnRtpPacket.
        reports.clock_rate_hz = kVideoClockRate;
        reports.receive_statistics = &statistics_;
        reports_ = std::make_unique<RtcpReportGenerator>(reports, CurrentTime());
        // Starts the polling chain. SRTP has no keys yet at this point, so this first call sends
        // nothing and just schedules the next.
        PollReports();

        auto fingerprint = SSLFingerprint::CreateFromCertificate(*certificate_);
        Emit({{"type", "params"},
              {"ufrag", local.ufrag},
              {"pwd", local.pwd},
              {"fingerprint", fingerprint->GetRfc4572Fingerprint()}});
        ice_->MaybeStartGathering();
    }

    // Takes the stack down in the reverse order of Start, so that no layer outlives one it points
    // to. Setting `stopped_` first makes a poll that is still queued return before it touches the
    // reset `srtp_`.
    void Stop() {
        stopped_ = true;
        srtp_->UnregisterRtpDemuxerSink(this);
        srtp_.reset();
        dtls_.reset();
        ice_.reset();
        allocator_.reset();
    }

    // Returns false for "quit" alone; a line that is not a JSON object, or has an unknown type, is
    // skipped and reading goes on. A known message must carry all its fields, since at() throws
    // when a key is absent.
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
            // The hash name is fixed, so the script has to send a SHA-256 fingerprint in its
            // colon-separated hex form.
            auto fingerprint = SSLFingerprint::CreateFromRfc4572(
                "sha-256", std::string(o.at("fingerprint").as_string()));
            if (!fingerprint) {
                std::cerr << "rtcp_peer: bad fingerprint" << std::endl;
                return true;
            }
            // The role passed here is this side's own, the same one given to SetDtlsRole, not the
            // remote peer's.
            const RTCError result =
                dtls_->SetRemoteParameters(fingerprint->algorithm, fingerprint->digest.data(),
                                           fingerprint->digest.size(), dtls_role_);
            if (!result.ok()) std::cerr << "rtcp_peer: " << result.message() << std::endl;
        } else if (type == "candidate") {
            SdpParseError error;
            // Only the candidate inside the result is used below, so the media id and index given
            // here do not matter. Text that does not parse gives null and is ignored.
            auto candidate =
                CreateIceCandidate("0", 0, std::string(o.at("candidate").as_string()), &error);
            if (candidate) ice_->AddRemoteCandidate(candidate->candidate());
        } else if (type == "rtp") {
            SendRtp(o);
        }
        return true;
    }

    // Works on a copy because the packet arrives const and the statistics need two fields filled
    // in: a finite arrival time and the clock rate. Jitter relates arrival times to RTP
    // timestamps, so it cannot be worked out without both.
    void OnRtpPacket(const RtpPacketReceived& packet) override {
        RtpPacketReceived counted = packet;
        if (!counted.arrival_time().IsFinite()) counted.set_arrival_time(CurrentTime());
        counted.set_payload_type_frequency(kAudioClockRate);
        statistics_.OnRtpPacket(counted);
    }

private:
    // The report generator is sans-IO: ask it at a short period whether a report is due.
    void PollReports() {
        // Ends the chain: once stopped, no further poll is posted.
        if (stopped_) return;
        std::vector<uint8_t> report = reports_->OnTimeout(CurrentTime());
        // A report that falls due before SRTP is active is discarded, not kept for later.
        if (!report.empty() && srtp_->IsSrtpActive()) {
            CopyOnWriteBuffer buffer(report.data(), report.size());
            srtp_->SendRtcpPacket(&buffer, PacketOptions(), 0);
        }
        // Posted as the last step of each run, so one poll at most is waiting at a time.
        thread_->PostDelayedTask([this] { PollReports(); }, kReportPoll);
    }

    void OnRtcp(const CopyOnWriteBuffer& buffer) {
        boost::json::array packets;
        rtcp::CompoundParseStats stats;
        // The callback runs once per parsed packet inside this call, so `packets` and `stats` are
        // complete when it returns.
        const bool valid = rtcp::ParseCompoundPacket(
            std::span<const uint8_t>(buffer.data(), buffer.size()),
            [&](const rtcp::Packet& packet) {
                // The generator must see the peer's sender reports with their arrival time, as LSR
                // and DLSR in its own reports are derived from them.
                reports_->OnRtcpPacket(packet, CurrentTime());
                packets.push_back(Summarize(packet));
            },
            &stats);
        // Tested after parsing, so the limit silences the output while the generator goes on
        // receiving packets. The counter grows here for packets that are not written out as well.
        if (rtcp_emitted_++ >= kRtcpReportsLimit) return;
        Emit({{"type", "rtcp"},
              {"valid", valid},
              {"malformed", stats.malformed},
              {"ignored", stats.ignored},
              {"packets", packets}});
    }

    // A packet with one one-byte header extension, the transport-wide sequence number.
    void SendRtp(const boost::json::object& o) {
        // The cast keeps the low 32 bits, enough for a full SSRC or timestamp; the narrower fields
        // are cut down further where they are written.
        const auto number = [&](const char* key) { return static_cast<uint32_t>(o.at(key).as_int64()); };
        // Bytes 0 to 11 are the fixed RTP header, where 0x90 means version 2 with the extension
        // bit set. 0xBEDE marks one-byte extension headers, followed by a length of one 32-bit
        // word. That word starts with the id in the high four bits and the data length minus one
        // in the low four: id 3 gives 0x31, for two bytes of data. The last byte is padding, so
        // the payload starts at byte 20.
        std::vector<uint8_t> packet = {
            0x90, static_cast<uint8_t>(0x80 | number("pt")),  // marker: one packet per frame
            static_cast<uint8_t>(number("seq") >> 8), static_cast<uint8_t>(number("seq")),
            0, 0, 0, 0, 0, 0, 0, 0,
            0xbe, 0xde, 0, 1,
            static_cast<uint8_t>(number("transport_seq_id") << 4 | 1), 0, 0, 0};
        // Timestamp and SSRC go out in network byte order: i = 0 shifts by 24 and writes the
        // highest byte.
        for (int i = 0; i < 4; ++i) {
            packet[4 + i] = static_cast<uint8_t>(number("timestamp") >> (24 - 8 * i));
            packet[8 + i] = static_cast<uint8_t>(number("ssrc") >> (24 - 8 * i));
        }
        // Offset 17 is 12 bytes of fixed header, 4 of extension header and 1 of element header.
        TransportSequenceNumber::Write(std::span<uint8_t>(packet).subspan(17, 2),
                                       static_cast<uint16_t>(number("transport_seq")));
        for (const auto& byte : o.at("payload").as_array()) {
            packet.push_back(static_cast<uint8_t>(byte.as_int64()));
        }
        // Counts the payload without the 20 header bytes, which is how a sender report's octet
        // count is defined.
        const size_t payload_size = o.at("payload").as_array().size();
        CopyOnWriteBuffer buffer(packet.data(), packet.size());
        // The generator is told of a packet only after it was handed over successfully, so failed
        // sends do not enter the sender reports.
        if (srtp_->SendRtpPacket(&buffer, PacketOptions(), 0)) {
            reports_->OnRtpPacketSent(number("timestamp"), CurrentTime(), payload_size, CurrentTime());
        }
    }

    // Not owned; main keeps the thread alive longer than the peer.
    Thread* thread_;
    SSLRole dtls_role_;
    FieldTrials trials_;
    Environment env_;
    // Declared in the order Start creates them. Later members point to earlier ones, and members
    // are destroyed in reverse, so keep this order when adding one.
    std::unique_ptr<PhysicalSocketFactory> socket_factory_;
    std::unique_ptr<BasicPacketSocketFactory> packet_factory_;
    std::unique_ptr<BasicNetworkManager> network_manager_;
    std::unique_ptr<BasicAsyncDnsResolverFactory> dns_factory_;
    std::unique_ptr<BasicPortAllocator> allocator_;
    std::unique_ptr<P2PTransportChannel> ice_;
    scoped_refptr<RTCCertificate> certificate_;
    std::unique_ptr<DtlsTransportInternalImpl> dtls_;
    std::unique_ptr<DtlsSrtpTransport> srtp_;
    // The report generator's configuration holds this object's address, so it is declared before
    // `reports_` and destroyed after it.
    ReceiveStatistics statistics_;
    std::unique_ptr<RtcpReportGenerator> reports_;
    int rtcp_emitted_ = 0;
    bool stopped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    // Any argument other than "server" makes this side the DTLS client.
    const std::string role = argc > 1 ? argv[1] : "client";
    std::unique_ptr<Thread> thread = Thread::CreateWithSocketServer();
    thread->Start();
    Peer peer(thread.get(), role == "server" ? SSL_SERVER : SSL_CLIENT);
    // BlockingCall waits for the result, so `peer`, `line` and the other locals captured by
    // reference stay valid while the thread uses them.
    thread->BlockingCall([&] { peer.Start(); });
    std::string line;
    // The end of standard input stops the peer just as "quit" does, so it does not linger when its
    // script exits.
    while (std::getline(std::cin, line)) {
        if (!thread->BlockingCall([&] { return peer.Handle(line); })) break;
    }
    // The transports are torn down on the thread they worked on, and so before that thread is
    // stopped.
    thread->BlockingCall([&] { peer.Stop(); });
    thread->Stop();
    return 0;
}
