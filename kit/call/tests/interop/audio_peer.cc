// A kit audio endpoint (ICE, DTLS, DTLS-SRTP, an audio send and an audio receive stream)
// driven over stdin/stdout with one JSON object per line, so that a script can call it from
// another WebRTC implementation. It sends a 440 Hz tone as 60 ms Opus packets with FEC and plays
// what it receives through the mixer, as the device would pull it, reporting the frequency it
// hears every second.
//
// Out: {"type":"params","ufrag","pwd","fingerprint","ssrc"}, {"type":"candidate","candidate"},
//      {"type":"dtls","state":N},
//      {"type":"heard","frequency","level","frames","pulls","packets","concealed","stretched",
//       "expanded","delay","sent"}.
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
#include "kit/base/thread.h"
#include "kit/base/time_utils.h"
#include "kit/call/testing/audio_endpoint.h"

namespace {

using namespace webrtc;

// Lines read from stdin on the main thread are handed to a Peer by blocking calls onto a second
// thread, where the Peer is also built. The other side's parameters connect the endpoint and start
// a 10 ms tick; before that no audio is pulled and nothing is reported. Each tick steps the
// endpoint and pulls 10 ms of playout through the mixer, while the sink attached to the receive
// stream keeps the latest second of samples. Once a second a tick turns those samples into a
// frequency and emits it with the stream's counters.
constexpr uint32_t kLocalSsrc = 0x0a0b0c0d;
constexpr int64_t kTickMs = 10;
constexpr int64_t kReportEveryMs = 1000;

std::mutex g_out_mutex;

// The lock keeps messages whole if two threads emit at once. Flushing with std::endl matters
// because a script waiting for the line would otherwise wait for the buffer to fill.
void Emit(const boost::json::object& message) {
    std::lock_guard<std::mutex> lock(g_out_mutex);
    std::cout << boost::json::serialize(message) << std::endl;
}

// Keeps a sliding window of the first channel for the frequency estimate. The window is counted in
// samples, and both its length of one second and the later analysis take the audio to be at 48
// kHz.
class RecordingSink : public AudioSinkInterface {
public:
    void OnData(const Data& audio) override {
        ++frames;
        for (size_t i = 0; i < audio.samples_per_channel; ++i) {
            // Samples are interleaved, so with two channels this picks indices 0, 2, 4 and so on.
            recent.push_back(audio.data[i * audio.channels]);
        }
        // The last second.
        if (recent.size() > 48000) recent.erase(recent.begin(), recent.end() - 48000);
    }
    int frames = 0;
    std::vector<int16_t> recent;
};

class Peer {
public:
    // The capture callback uses tone_ and frame_, which are constructed after endpoint_, so it may
    // run only once the constructor is done. device_ takes the mixer's raw pointer and therefore
    // has to be declared after mixer_.
    Peer(Thread* thread, SSLRole dtls_role)
        : thread_(thread),
          endpoint_(thread, {.dtls_role = dtls_role,
                             .ice_role = ICEROLE_CONTROLLED,
                             .ssrc = kLocalSsrc,
                             .capture = [this] { return Capture(); }}),
          mixer_(AudioMixerImpl::Create()),
          device_(mixer_.get()),
          tone_(440, 48000) {}

    void Start() {
        // Both callbacks are set before the endpoint starts, so that nothing it reports from then
        // on is missed.
        endpoint_.OnCandidate([](const std::string& candidate) {
            Emit({{"type", "candidate"}, {"candidate", candidate}});
        });
        endpoint_.OnDtlsState([](DtlsTransportState state) {
            Emit({{"type", "dtls"}, {"state", static_cast<int>(state)}});
        });
        endpoint_.Start();
        const auto& local = endpoint_.local();
        Emit({{"type", "params"},
              {"ufrag", local.ufrag},
              {"pwd", local.pwd},
              {"fingerprint", local.fingerprint},
              {"ssrc", local.ssrc}});
    }

    void Stop() {
        stopped_ = true;
        // The mixer was given a plain pointer to the stream, so the stream has to leave the mixer
        // before the endpoint goes. Before a successful Connect there is no stream to remove.
        if (endpoint_.receive_stream()) mixer_->RemoveSource(endpoint_.receive_stream());
    }

    // Returns false only for "quit", which ends the read loop. A line that does not parse, or is
    // not an object, is skipped and reading goes on.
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
            endpoint_.AddRemoteCandidate(std::string(o.at("candidate").as_string()));
        }
        return true;
    }

private:
    std::span<const int16_t> Capture() {
        // 480 samples are 10 ms at 48 kHz. The returned span points into frame_, so it is good
        // only until the next call.
        frame_ = tone_.Next(480);
        return frame_;
    }

    void OnRemoteParams(const boost::json::object& o) {
        test::AudioEndpoint::RemoteAudio audio;
        for (const auto& e : o.at("extensions").as_array()) {
            const auto& ext = e.as_object();
            audio.extensions.emplace_back(std::string(ext.at("uri").as_string()),
                                          static_cast<int>(ext.at("id").as_int64()));
        }
        audio.payload_type = static_cast<int>(o.at("pt").as_int64());
        // Read as 64 bits first because an SSRC uses all 32 bits unsigned: 4026531840 would not
        // fit a signed 32-bit integer.
        audio.ssrc = static_cast<uint32_t>(o.at("ssrc").as_int64());
        const test::AudioEndpoint::Local remote{std::string(o.at("ufrag").as_string()),
                                                std::string(o.at("pwd").as_string()),
                                                std::string(o.at("fingerprint").as_string()),
                                                audio.ssrc};
        // On failure the tick is never started, but the process keeps reading lines. The message
        // goes to stderr because stdout carries only JSON.
        if (!endpoint_.Connect(remote, audio)) {
            std::cerr << "audio_peer: bad remote parameters" << std::endl;
            return;
        }
        endpoint_.receive_stream()->SetSink(&sink_);
        mixer_->AddSource(endpoint_.receive_stream());
        next_tick_ms_ = TimeMillis();
        next_report_ms_ = next_tick_ms_ + kReportEveryMs;
        Tick();
    }

    // Every 10 ms on a drift-free schedule: the endpoint's step, and a playout pull.
    void Tick() {
        if (stopped_) return;
        endpoint_.Tick();
        size_t written = 0;
        // 960 samples per channel at 96 kHz are 10 ms; two channels make the 1920 values played_
        // holds, at 4 bytes per stereo pair. The mixed output is not examined: the report uses
        // what the sink recorded.
        device_.NeedMorePlayData(960, 4, 2, 96000, played_.data(), written, nullptr, nullptr);
        ++pulls_;
        if (TimeMillis() >= next_report_ms_) {
            next_report_ms_ += kReportEveryMs;
            Report();
        }
        next_tick_ms_ += kTickMs;
        // The deadline moves by exactly 10 ms whatever the work took. With a deadline of 1010,
        // finishing at 1004 waits 6 ms; finishing at 1013 gives -3, clamped to 0, so late ticks
        // run back to back until they catch up.
        const int64_t delay = std::max<int64_t>(0, next_tick_ms_ - TimeMillis());
        thread_->PostDelayedTask([this] { Tick(); }, TimeDelta::Millis(delay));
    }

    void Report() {
        const auto stats = endpoint_.receive_stream()->GetStats();
        // 32768 samples are about 0.68 s at 48 kHz. With fewer the frequency is reported as 0,
        // which a script can tell from a tone since the search covers 100 to 2000 Hz.
        const double frequency = sink_.recent.size() >= 32768
                                     ? test::DominantFrequency(sink_.recent, 48000, 100, 2000)
                                     : 0.0;
        Emit({{"type", "heard"},
              {"frequency", frequency},
              {"level", stats.audio_level},
              {"frames", sink_.frames},
              {"pulls", pulls_},
              {"packets", stats.packets_received},
              {"concealed", stats.jitter_buffer.samples_concealed},
              {"stretched",
               stats.jitter_buffer.samples_inserted + stats.jitter_buffer.samples_removed},
              {"expanded", stats.jitter_buffer.samples_expanded},
              {"delay", stats.jitter_buffer.current_delay_ms},
              {"sent", endpoint_.send_stream()->GetStats().packets_sent}});
    }

    Thread* thread_;
    test::AudioEndpoint endpoint_;
    scoped_refptr<AudioMixerImpl> mixer_;
    AudioTransportImpl device_;
    test::SineGenerator tone_;
    std::vector<int16_t> frame_;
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
    auto peer = thread->BlockingCall(
        [&] { return std::make_unique<Peer>(thread.get(), role == "server" ? SSL_SERVER : SSL_CLIENT); });
    thread->BlockingCall([&] { peer->Start(); });
    std::string line;
    while (std::getline(std::cin, line)) {
        // The call blocks until the line is handled, which keeps messages in order and lets the
        // lambda use `line` by reference. End of input leaves the loop just as "quit" does.
        if (!thread->BlockingCall([&] { return peer->Handle(line); })) break;
    }
    thread->BlockingCall([&] {
        peer->Stop();
        peer.reset();
    });
    thread->Stop();
    return 0;
}
