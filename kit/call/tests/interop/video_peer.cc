// A kit video endpoint (ICE, DTLS, DTLS-SRTP, a video send stream with its encoder queue and a
// video receive stream with its decode thread) driven over stdin/stdout with one JSON object
// per line, so that a script can pair it with another WebRTC implementation. It sends the
// moving test picture at 30 fps and decodes what it receives, and can drop a share of the RTP
// it sends and receives so that NACK and RTX have work both ways.
//
// In:  {"type":"hello","width","height","bitrate","send_loss","receive_loss"} first: what to
//       send and how much to lose; then
//      {"type":"params","ufrag","pwd","fingerprint","extensions":[{"uri","id"}],
//       "send":{"codec","pt","rtx_pt","params":{...}} or null,
//       "receive":{"ssrc","rtx_ssrc","codecs":[{"pt","name","params"}],"rtx":[{"pt","apt"}]}
//       or null}, {"type":"candidate","candidate"}, {"type":"quit"}.
// Out: {"type":"params","ufrag","pwd","fingerprint","ssrc","rtx_ssrc"} (after hello),
//      {"type":"candidate","candidate"}, {"type":"dtls","state":N},
//      {"type":"stats", ...} every 500 ms (what was sent, received, asked for and repaired).
// Argument: the DTLS role, "client" or "server". The kit side is ICE-controlled.
#include <boost/json.hpp>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>
#include <wrtc/video_factory/video_factory_config.hpp>

#include "kit/base/thread.h"
#include "kit/base/time_utils.h"
#include "kit/call/testing/video_endpoint.h"
#include "test_sequence.h"

namespace {

using namespace webrtc;

// A script's "hello" builds the endpoint, since picture size, bitrate and loss are fixed at that
// point, and "params" then connects it and starts a 5 ms tick. Messages that need the endpoint are
// ignored if they come before "hello". The endpoint asks for pictures through a callback, each
// tick steps it, and every 500 ms a tick emits the counters of whichever streams exist. The main
// thread only reads stdin and passes each line on by a blocking call, so lines are handled one at
// a time on the second thread.
constexpr uint32_t kSsrc = 0x4b560001;
constexpr uint32_t kRtxSsrc = 0x4b560002;
constexpr TimeDelta kTick = TimeDelta::Millis(5);
constexpr TimeDelta kStatsEvery = TimeDelta::Millis(500);
// The moving picture runs forwards and back over this many pictures, made once.
constexpr int kPictures = 60;

std::mutex g_out_mutex;

// The lock is held through the flush, so two messages can't mix within a line. The flush lets the
// script see each message at once.
void Emit(const boost::json::object& message) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::cout << boost::json::serialize(message) << std::endl;
}

// A missing key and a value of another type both give an empty string, so a message without a
// usable "type" matches no branch in Handle and is ignored.
std::string Text(const boost::json::object& o, const char* key) {
    return o.contains(key) && o.at(key).is_string() ? std::string(o.at(key).as_string()) : "";
}

// JSON parses 0.05 as a double but 0 or 1000000 as an integer, so both kinds are accepted. A
// string, null, or an integer too large for 64 signed bits gives `otherwise`.
double Number(const boost::json::object& o, const char* key, double otherwise) {
    if (!o.contains(key)) return otherwise;
    const boost::json::value& v = o.at(key);
    return v.is_double()  ? v.as_double()
           : v.is_int64() ? static_cast<double>(v.as_int64())
                          : otherwise;
}

SdpVideoFormat Format(const std::string& name, const boost::json::object& o) {
    SdpVideoFormat format(name);
    if (o.contains("params") && o.at("params").is_object()) {
        for (const auto& [key, value] : o.at("params").as_object()) {
            // Format parameters are strings, so a number is turned into its JSON text: 1 becomes
            // "1". Strings are copied directly because serializing them would add quotation marks.
            format.parameters[std::string(key)] =
                value.is_string() ? std::string(value.as_string()) : boost::json::serialize(value);
        }
    }
    return format;
}

class Peer {
public:
    // Unlike the rest of the Peer's work, this runs on the main thread. The factories are made and
    // asked for their formats before the first line is read, so the time this takes does not fall
    // into a running session.
    Peer(Thread* thread, SSLRole dtls_role) : thread_(thread), dtls_role_(dtls_role) {
        wrtc::video_factory::VideoFactoryConfig codecs;
        encoders_ = codecs.create_video_encoder_factory();
        decoders_ = codecs.create_video_decoder_factory();
        encoders_->GetSupportedFormats();
        decoders_->GetSupportedFormats();
    }

    // There is nothing to start until "hello" says what to send.
    void Start() {}

    void Stop() {
        // Set before the endpoint goes, so that a tick still queued returns without touching it or
        // posting another.
        stopped_ = true;
        endpoint_.reset();
    }

    // Returns false only for "quit". Lines that are not JSON objects are skipped, as are
    // candidates that arrive before the endpoint exists.
    bool Handle(const std::string& line) {
        boost::json::error_code ec;
        const boost::json::value value = boost::json::parse(line, ec);
        if (ec || !value.is_object()) return true;
        const boost::json::object& o = value.as_object();
        const std::string type = Text(o, "type");
        if (type == "quit") return false;
        if (type == "hello") {
            MakeEndpoint(o);
        } else if (type == "params") {
            Connect(o);
        } else if (type == "candidate" && endpoint_) {
            endpoint_->AddRemoteCandidate(Text(o, "candidate"));
        }
        return true;
    }

private:
    // The endpoint is made when the script says what to send: size, rate, loss.
    void MakeEndpoint(const boost::json::object& o) {
        // The size is stored first because NextPicture draws with it as soon as the endpoint
        // captures.
        width_ = static_cast<int>(Number(o, "width", 640));
        height_ = static_cast<int>(Number(o, "height", 360));
        // The endpoint gets raw pointers to the factories and a callback holding `this`, so the
        // Peer has to outlive it.
        endpoint_ = std::make_unique<test::VideoEndpoint>(
            thread_, test::VideoEndpoint::Config{
                         .dtls_role = dtls_role_,
                         .ice_role = ICEROLE_CONTROLLED,
                         .ssrc = kSsrc,
                         .rtx_ssrc = kRtxSsrc,
                         .capture = [this] { return NextPicture(); },
                         .bitrate_bps = static_cast<uint32_t>(Number(o, "bitrate", 1'000'000)),
                         .encoder_factory = encoders_.get(),
                         .decoder_factory = decoders_.get(),
                         .send_loss = Number(o, "send_loss", 0),
                         .receive_loss = Number(o, "receive_loss", 0)});
        // Set before Start so that the first candidates and state changes are reported too.
        endpoint_->OnCandidate([](const std::string& candidate) {
            Emit({{"type", "candidate"}, {"candidate", candidate}});
        });
        endpoint_->OnDtlsState([](DtlsTransportState state) {
            Emit({{"type", "dtls"}, {"state", static_cast<int>(state)}});
        });
        endpoint_->Start();
        const auto& local = endpoint_->local();
        Emit({{"type", "params"},
              {"ufrag", local.ufrag},
              {"pwd", local.pwd},
              {"fingerprint", local.fingerprint},
              {"ssrc", kSsrc},
              {"rtx_ssrc", kRtxSsrc}});
    }

    // Walks the pictures to the end and back, so the motion never jumps as it would on a wrap from
    // the last picture to the first, which an encoder would see as a scene change.
    scoped_refptr<VideoFrameBuffer> NextPicture() {
        // The period is 120: positions 0 to 59 map to themselves, 60 maps to 59, 61 to 58 and 119
        // to 0, then 120 starts again at 0. Each end picture is therefore shown twice in a row.
        const int in_period = picture_index_++ % (2 * kPictures);
        const int index = in_period < kPictures ? in_period : 2 * kPictures - 1 - in_period;
        if (pictures_.empty()) pictures_.resize(kPictures);
        // Drawn on first use, so the first pass pays for the drawing and later passes only hand
        // out the stored buffer. The same buffer is returned again and again, so its users must
        // not write to it.
        if (!pictures_[index]) pictures_[index] = test::MovingPicture(width_, height_, index);
        ++frames_captured_;
        return pictures_[index];
    }

    void Connect(const boost::json::object& o) {
        if (!endpoint_) return;
        std::vector<RtpExtension> extensions;
        for (const auto& e : o.at("extensions").as_array()) {
            const auto& ext = e.as_object();
            extensions.emplace_back(Text(ext, "uri"), static_cast<int>(ext.at("id").as_int64()));
        }
        // A null or absent "send" leaves this empty, and "receive" below works the same way, so a
        // script can test one direction alone.
        std::optional<test::VideoEndpoint::SendVideo> send;
        if (o.contains("send") && o.at("send").is_object()) {
            const auto& s = o.at("send").as_object();
            send = test::VideoEndpoint::SendVideo{Format(Text(s, "codec"), s),
                                                  static_cast<int>(s.at("pt").as_int64()),
                                                  static_cast<int>(s.at("rtx_pt").as_int64())};
        }
        std::optional<test::VideoEndpoint::ReceiveVideo> receive;
        if (o.contains("receive") && o.at("receive").is_object()) {
            const auto& r = o.at("receive").as_object();
            receive.emplace();
            // Taken as 64 bits and then narrowed, because SSRCs above 2147483647 don't fit a
            // signed 32-bit integer.
            receive->ssrc = static_cast<uint32_t>(r.at("ssrc").as_int64());
            // The RTX SSRC is optional; without one the field keeps its initial value.
            if (r.contains("rtx_ssrc") && r.at("rtx_ssrc").is_int64()) {
                receive->rtx_ssrc = static_cast<uint32_t>(r.at("rtx_ssrc").as_int64());
            }
            for (const auto& c : r.at("codecs").as_array()) {
                const auto& codec = c.as_object();
                receive->decoders.push_back({static_cast<int>(codec.at("pt").as_int64()),
                                             Format(Text(codec, "name"), codec)});
            }
            for (const auto& x : r.at("rtx").as_array()) {
                const auto& rtx = x.as_object();
                // Maps an RTX payload type to the one it repairs: {"pt":97,"apt":96} stores 96
                // under 97. If a "pt" is repeated, the last entry wins.
                receive->rtx_associated_payload_types[static_cast<int>(rtx.at("pt").as_int64())] =
                    static_cast<int>(rtx.at("apt").as_int64());
            }
        }
        const test::SrtpEndpoint::Parameters remote{Text(o, "ufrag"), Text(o, "pwd"),
                                                    Text(o, "fingerprint")};
        // A failure is reported on stderr, away from the JSON on stdout. No tick is started, but
        // later lines are still read.
        if (!endpoint_->Connect(remote, extensions, send, receive)) {
            std::cerr << "video_peer: bad remote parameters" << std::endl;
            return;
        }
        next_stats_ = CurrentTime() + kStatsEvery;
        Tick();
    }

    void Tick() {
        if (stopped_ || !endpoint_) return;
        endpoint_->Tick();
        if (CurrentTime() >= next_stats_) {
            // Advancing from the planned time rather than from now keeps the reports from
            // drifting: one that comes 4 ms late still leaves the next due 500 ms after its own
            // slot. After a stall of over 500 ms, the overdue reports follow on successive ticks.
            next_stats_ += kStatsEvery;
            EmitStats();
        }
        // The 5 ms count from the end of this step, so ticks are somewhat further apart than that
        // and can't be counted to measure time.
        thread_->PostDelayedTask([this] { Tick(); }, kTick);
    }

    // The capture and drop counts are in each report, while the send and receive keys appear only
    // if that stream exists, so the reader has to allow for missing keys.
    void EmitStats() {
        boost::json::object stats{{"type", "stats"},
                                  {"captured", frames_captured_},
                                  {"dropped_sent", endpoint_->drops().sent},
                                  {"dropped_received", endpoint_->drops().received}};
        if (VideoSendStream* send = endpoint_->send_stream()) {
            const VideoSendStream::Stats s = send->GetStats();
            // Only the first layer is reported.
            const VideoSendStream::LayerStats& layer = s.layers[0];
            stats["sent_frames"] = layer.frames_encoded;
            stats["sent_key_frames"] = layer.key_frames_encoded;
            stats["sent_width"] = layer.width;
            stats["sent_height"] = layer.height;
            stats["packets_sent"] = layer.packets_sent;
            stats["packets_retransmitted"] = layer.packets_retransmitted;
            stats["nack_requests"] = layer.nack_requests;
            stats["plis_received"] = layer.plis_received;
            stats["firs_received"] = layer.firs_received;
            stats["frames_dropped_encoder_busy"] = s.frames_dropped_encoder_busy;
            // -1 stands for no round-trip time yet, so that it can't be mistaken for a measured 0
            // ms.
            stats["rtt_ms"] = layer.rtt ? layer.rtt->ms() : -1;
        }
        if (VideoReceiveStream* receive = endpoint_->receive_stream()) {
            const VideoReceiveStream::Stats s = receive->GetStats();
            stats["frames_decoded"] = s.frames_decoded;
            stats["key_frames"] = s.key_frames_assembled;
            stats["width"] = s.width;
            stats["height"] = s.height;
            stats["packets_received"] = s.packets_received;
            stats["packets_lost"] = s.packets_lost;
            stats["nacks_sent"] = s.nacks_sent;
            stats["plis_sent"] = s.plis_sent;
            stats["rtx_packets"] = s.rtx_packets;
            stats["packets_recovered"] = s.packets_recovered;
            stats["decode_errors"] = s.decode_errors;
            stats["frames_dropped"] = s.frames_dropped;
        }
        Emit(stats);
    }

    Thread* thread_;
    SSLRole dtls_role_;
    // Declared before endpoint_, which uses both factories by raw pointer: members are destroyed
    // in reverse order, so the endpoint goes first.
    std::unique_ptr<VideoEncoderFactory> encoders_;
    std::unique_ptr<VideoDecoderFactory> decoders_;
    std::unique_ptr<test::VideoEndpoint> endpoint_;
    int width_ = 640;
    int height_ = 360;
    // Once filled this holds 60 pictures; at 640x360 each takes 345'600 bytes in I420, about 21 MB
    // in all.
    std::vector<scoped_refptr<I420Buffer>> pictures_;
    int picture_index_ = 0;
    uint64_t frames_captured_ = 0;
    // Replaced in Connect just before the first tick; until then no report can be due.
    Timestamp next_stats_ = Timestamp::PlusInfinity();
    bool stopped_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    const std::string role = argc > 1 ? argv[1] : "client";
    std::unique_ptr<Thread> thread = Thread::CreateWithSocketServer();
    thread->Start();
    auto peer = std::make_unique<Peer>(thread.get(), role == "server" ? SSL_SERVER : SSL_CLIENT);
    thread->BlockingCall([&] { peer->Start(); });
    std::string line;
    while (std::getline(std::cin, line)) {
        // Blocking lets the lambda use `line` by reference and keeps the next read from
        // overwriting it. Closing stdin ends the loop like "quit".
        if (!thread->BlockingCall([&] { return peer->Handle(line); })) break;
    }
    // The endpoint is torn down on the thread that made it, while that thread still runs. The Peer
    // itself lives until main returns, after the thread has stopped, so a tick that runs in
    // between still finds a valid object and its stopped_ flag.
    thread->BlockingCall([&] { peer->Stop(); });
    thread->Stop();
    return 0;
}
