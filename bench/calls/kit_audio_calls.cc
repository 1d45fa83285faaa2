// One side of the call benchmark: N one-to-one audio calls between kit endpoints in this
// process, over real ICE, DTLS and SRTP on loopback, both directions sending a 400 Hz tone as
// Opus (60 ms packets with FEC, about 32 kbit/s, as the channels configure it). Playout is
// pulled by the library's placeholder device module through the audio state and its mixer,
// as in a call. Prints one JSON line: CPU time of the process over the measured stretch, and
// memory per call.
//
//   bench_calls_kit_audio <calls> <seconds>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <memory>
#include <numbers>
#include <vector>

#include <wrtc/interfaces/media/audio_device_module.hpp>

#include "kit/audio/audio_mixer.h"
#include "kit/audio/audio_state.h"
#include "kit/base/event.h"
#include "kit/base/thread.h"
#include "kit/base/time_utils.h"
#include "kit/call/testing/audio_endpoint.h"

namespace {

using namespace webrtc;

// One tick is one ToneFrame: 480 samples at 48 kHz last 10 ms.
constexpr int64_t kTickMs = 10;
constexpr TimeDelta kConnectLimit = TimeDelta::Seconds(20);
constexpr int64_t kWarmUpMs = 2000;

// User plus system time of all threads in the process, so both ends of every call are counted
// together.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// The first two fields of statm are total and resident size in pages. With 4096-byte pages, 1000
// resident pages give 4000 KB.
long RssKb() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// 400 Hz fits 10 ms at 48 kHz exactly, so one frame serves every tick of every endpoint.
std::vector<int16_t> ToneFrame() {
    std::vector<int16_t> frame(480);
    for (size_t i = 0; i < frame.size(); ++i) {
        // A period is 48000 / 400 = 120 samples, so the frame holds four whole periods and repeats
        // without a jump at the seam.
        frame[i] = static_cast<int16_t>(8000 * std::sin(2 * std::numbers::pi * 400 * i / 48000));
    }
    return frame;
}

struct Call {
    std::unique_ptr<test::AudioEndpoint> a;
    std::unique_ptr<test::AudioEndpoint> b;
    int connected = 0;
};

}  // namespace

int main(int argc, char** argv) {
    // Text that is not a number parses as 0 and is raised to 1, so the divisions by calls and wall
    // time below never see zero.
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1;
    const int seconds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 60;
    const std::vector<int16_t> tone = ToneFrame();

    auto network = Thread::CreateWithSocketServer();
    network->SetName("srx-net", nullptr);
    network->Start();
    auto adm = make_ref_counted<wrtc::interfaces::media::AudioDeviceModule>();
    auto state = AudioState::Create({AudioMixerImpl::Create(), adm});
    // Taken after the network thread, device module and audio state exist, so that their shared
    // cost is not charged to the calls.
    const long rss_baseline = RssKb();

    // Sized once and not resized afterwards: the candidate handlers below keep references to the
    // elements, which a reallocation would leave dangling.
    std::vector<Call> all(static_cast<size_t>(calls));
    Event connected;
    int connected_endpoints = 0;
    network->BlockingCall([&] {
        const std::vector<RtpExtension> extensions = {
            {RtpExtension::kAudioLevelUri, 1},
            {RtpExtension::kAbsSendTimeUri, 2},
            {RtpExtension::kTransportSequenceNumberUri, 3}};
        // Each endpoint takes the next number, so the first call uses 1000 and 1001, the second
        // 1002 and 1003, and no two streams share an SSRC.
        uint32_t ssrc = 1000;
        for (Call& call : all) {
            // All endpoints get a view of the one tone buffer, which must therefore outlive them.
            // It is declared first in main and not changed after that.
            const auto capture = [&tone] { return std::span<const int16_t>(tone); };
            call.a = std::make_unique<test::AudioEndpoint>(
                network.get(), test::AudioEndpoint::Config{.dtls_role = SSL_CLIENT,
                                                           .ice_role = ICEROLE_CONTROLLING,
                                                           .ssrc = ssrc++,
                                                           .capture = capture});
            call.b = std::make_unique<test::AudioEndpoint>(
                network.get(), test::AudioEndpoint::Config{.dtls_role = SSL_SERVER,
                                                           .ice_role = ICEROLE_CONTROLLED,
                                                           .ssrc = ssrc++,
                                                           .capture = capture});
            // Candidates go straight to the other end in place of signalling. The handlers are set
            // after both ends exist and before either starts, so an early candidate has somewhere
            // to go.
            call.a->OnCandidate([&call](const std::string& c) { call.b->AddRemoteCandidate(c); });
            call.b->OnCandidate([&call](const std::string& c) { call.a->AddRemoteCandidate(c); });
            for (auto* endpoint : {call.a.get(), call.b.get()}) {
                endpoint->OnDtlsState([&](DtlsTransportState s) {
                    // Each call contributes two endpoints, so with 3 calls the sixth connected
                    // report releases the main thread.
                    if (s == DtlsTransportState::kConnected && ++connected_endpoints == 2 * calls) {
                        connected.Set();
                    }
                });
            }
            call.a->Start();
            call.b->Start();
            // Each side receives the other's local parameters and SSRC; both must agree on the
            // payload type and on the extension ids.
            call.a->Connect(call.b->local(), {call.b->local().ssrc, 111, extensions});
            call.b->Connect(call.a->local(), {call.a->local().ssrc, 111, extensions});
        }
    });
    if (!connected.Wait(kConnectLimit)) {
        std::fprintf(stderr, "kit calls did not connect\n");
        return 1;
    }
    // Receive streams join the shared audio state only after every call has connected.
    network->BlockingCall([&] {
        for (Call& call : all) {
            state->AddReceivingStream(call.a->receive_stream());
            state->AddReceivingStream(call.b->receive_stream());
        }
    });

    // Every endpoint captures a frame every 10 ms, on a drift-free schedule.
    int64_t next_tick = TimeMillis();
    // Once ticking starts, this flag is read and written only on the network thread, so it needs
    // no lock.
    bool running = true;
    std::function<void()> tick = [&] {
        if (!running) return;
        for (Call& call : all) {
            call.a->Tick();
            call.b->Tick();
        }
        // The schedule advances from the due time and not from the current time. A tick due at
        // 1000 that finishes at 1003 posts the next with a 7 ms delay, for 1010. After a stall
        // longer than a tick the delay is 0, and ticks run back to back until they catch up.
        next_tick += kTickMs;
        network->PostDelayedTask([&] { tick(); },
                                 TimeDelta::Millis(std::max<int64_t>(0, next_tick - TimeMillis())));
    };
    network->PostTask([&] { tick(); });

    // Nothing sets this temporary event, so the wait is a plain sleep of the main thread while the
    // network thread carries the calls.
    Event().Wait(TimeDelta::Millis(kWarmUpMs));
    const double cpu_start = CpuSeconds();
    const int64_t wall_start = TimeMillis();
    const long rss_start = RssKb();
    Event().Wait(TimeDelta::Seconds(seconds));
    const double cpu = CpuSeconds() - cpu_start;
    const double wall = (TimeMillis() - wall_start) / 1000.0;
    // Resident memory can shrink during the run; the larger of the two samples is reported.
    const long rss_end = std::max(RssKb(), rss_start);

    int64_t packets = 0;
    uint64_t concealed = 0, decoded = 0;
    network->BlockingCall([&] {
        // Clearing the flag here, between ticks, makes a tick that is already queued return before
        // it touches the calls destroyed below.
        running = false;
        for (Call& call : all) {
            for (auto* endpoint : {call.a.get(), call.b.get()}) {
                // The audio state must let go of each stream before clear() destroys the endpoint
                // that provides it.
                state->RemoveReceivingStream(endpoint->receive_stream());
                const auto stats = endpoint->receive_stream()->GetStats();
                // These counters are summed as they stand, with no starting value subtracted, so
                // unlike the CPU time they are not limited to the measured stretch.
                packets += stats.packets_received;
                concealed += stats.jitter_buffer.samples_concealed;
                decoded += stats.jitter_buffer.samples_decoded;
            }
        }
        all.clear();
    });
    // CPU is a share of one core per call: 3 s of CPU over 60 s with 10 calls prints 0.50. Decoded
    // and concealed samples become seconds at 48 kHz, summed over both ends of all calls.
    std::printf(
        "{\"side\":\"kit\",\"calls\":%d,\"seconds\":%.1f,\"cpu_s\":%.3f,"
        "\"cpu_per_call_percent\":%.2f,\"rss_per_call_kb\":%ld,\"packets_received\":%lld,"
        "\"decoded_s\":%.1f,\"concealed_s\":%.2f}\n",
        calls, wall, cpu, 100.0 * cpu / wall / calls, (rss_end - rss_baseline) / calls,
        static_cast<long long>(packets), decoded / 48000.0, concealed / 48000.0);
    // A delayed tick may still be pending and refers to locals of main, so the thread has to stop
    // before they go out of scope.
    network->Stop();
    return 0;
}
