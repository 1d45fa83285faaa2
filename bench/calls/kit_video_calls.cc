// The kit's side of the video call benchmark: one one-way VP8 call between two kit endpoints in
// this process over real ICE, DTLS and SRTP on loopback. One endpoint sends the kit's moving test
// picture (test_sequence.h; wrtc_video_calls.js makes the same pictures), forwards over 30
// pictures and back, at 30 fps (encoder queue), the other receives and decodes it (decode thread)
// into a sink that counts frames; both streams run as in a call, RTCP, NACK and transport-wide
// feedback included. Prints one JSON line: the process's CPU time over the measured stretch as
// a share of one core, and what was sent and received.
//
//   bench_calls_kit_video <width> <height> <seconds> <kbit/s>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>
#include <wrtc/video_factory/video_factory_config.hpp>

#include "kit/base/event.h"
#include "kit/base/thread.h"
#include "kit/base/time_utils.h"
#include "kit/call/testing/video_endpoint.h"
#include "test_sequence.h"

namespace {

using namespace webrtc;

constexpr TimeDelta kTick = TimeDelta::Millis(5);
constexpr TimeDelta kConnectLimit = TimeDelta::Seconds(20);
// Leaves time after connecting for the stream to settle, so that start-up work stays out of the
// measured stretch.
constexpr TimeDelta kWarmUp = TimeDelta::Seconds(3);
constexpr int kPayloadType = 96;
constexpr int kRtxPayloadType = 97;
constexpr int kPictures = 30;

// Covers all threads of the process, so encoding, decoding and network work for both endpoints
// land in one figure.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Receives decoded pictures and keeps only their size and count. The fields are atomic because the
// decode thread writes them while the main thread reads them.
class CountingSink : public VideoSinkInterface<VideoFrame> {
public:
    void OnFrame(const VideoFrame& frame) override {
        width = frame.width();
        height = frame.height();
        ++frames;
    }
    std::atomic<int> width = 0;
    std::atomic<int> height = 0;
    std::atomic<int64_t> frames = 0;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: %s <width> <height> <seconds> <kbit/s>\n", argv[0]);
        return 2;
    }
    // atoi gives 0 for text that is not a number, so the lower bounds here also catch bad input:
    // such a width becomes 16 and such a duration 1 second.
    const int width = std::max(16, std::atoi(argv[1]));
    const int height = std::max(16, std::atoi(argv[2]));
    const int seconds = std::max(1, std::atoi(argv[3]));
    // The argument is in kbit/s and the endpoint takes bit/s: 500 becomes 500000, and anything
    // under 50 becomes 50000.
    const uint32_t bitrate = static_cast<uint32_t>(std::max(50, std::atoi(argv[4]))) * 1000;

    wrtc::video_factory::VideoFactoryConfig codecs;
    const auto encoders = codecs.create_video_encoder_factory();
    const auto decoders = codecs.create_video_decoder_factory();
    encoders->GetSupportedFormats();
    decoders->GetSupportedFormats();
    // All pictures are drawn before the call starts, so drawing them costs nothing in the measured
    // stretch.
    std::vector<scoped_refptr<I420Buffer>> pictures;
    for (int i = 0; i < kPictures; ++i) pictures.push_back(test::MovingPicture(width, height, i));
    size_t next_picture = 0;
    const auto picture = [&] {
        // Walks a period of 60 steps: 0 to 29 give pictures 0 to 29, step 30 gives 60 - 1 - 30 =
        // 29, and step 59 gives 0. Turning round at the ends avoids a jump from the last picture
        // to the first, which would cost the encoder a burst of bits.
        const size_t in_period = next_picture++ % (2 * kPictures);
        return pictures[in_period < kPictures ? in_period : 2 * kPictures - 1 - in_period];
    };

    auto network = Thread::CreateWithSocketServer();
    network->SetName("srx-net", nullptr);
    network->Start();
    std::unique_ptr<test::VideoEndpoint> sender;
    std::unique_ptr<test::VideoEndpoint> receiver;
    CountingSink sink;
    Event connected;
    int connected_endpoints = 0;
    // Both endpoints are built and wired inside one task on the network thread. Blocking until it
    // ends lets the task fill locals of main by reference.
    network->BlockingCall([&] {
        // The endpoints get raw pointers to the codec factories. Those are owned by main and
        // declared earlier, so they outlive both endpoints.
        sender = std::make_unique<test::VideoEndpoint>(
            network.get(), test::VideoEndpoint::Config{.dtls_role = SSL_CLIENT,
                                                       .ice_role = ICEROLE_CONTROLLING,
                                                       .ssrc = 1000,
                                                       .rtx_ssrc = 1001,
                                                       .capture = picture,
                                                       .bitrate_bps = bitrate,
                                                       .encoder_factory = encoders.get(),
                                                       .decoder_factory = decoders.get()});
        // This side sends no video, so it has no capture source, bitrate or RTX SSRC.
        receiver = std::make_unique<test::VideoEndpoint>(
            network.get(), test::VideoEndpoint::Config{.dtls_role = SSL_SERVER,
                                                       .ice_role = ICEROLE_CONTROLLED,
                                                       .ssrc = 2000,
                                                       .capture = nullptr,
                                                       .encoder_factory = encoders.get(),
                                                       .decoder_factory = decoders.get()});
        // Candidates pass directly between the two ends. Both pointers are already set when the
        // handlers are installed, and the handlers are installed before either side starts.
        sender->OnCandidate([&](const std::string& c) { receiver->AddRemoteCandidate(c); });
        receiver->OnCandidate([&](const std::string& c) { sender->AddRemoteCandidate(c); });
        for (auto* endpoint : {sender.get(), receiver.get()}) {
            endpoint->OnDtlsState([&](DtlsTransportState state) {
                // The second connected report, one from each endpoint, wakes the main thread.
                if (state == DtlsTransportState::kConnected && ++connected_endpoints == 2) {
                    connected.Set();
                }
            });
            endpoint->Start();
        }
        const std::vector<RtpExtension> extensions = {
            {RtpExtension::kAbsSendTimeUri, 2},
            {RtpExtension::kTransportSequenceNumberUri, 3},
            {RtpExtension::kVideoRotationUri, 13}};
        // Video flows one way: the sender passes a send description and no receive description,
        // and the receiver does the reverse.
        sender->Connect(
            receiver->local(), extensions,
            test::VideoEndpoint::SendVideo{SdpVideoFormat("VP8"), kPayloadType, kRtxPayloadType},
            std::nullopt);
        // 1000 and 1001 must match the ssrc and rtx_ssrc given to the sender above. The last map
        // ties retransmission payload type 97 to the VP8 payload type 96 that it repeats.
        receiver->Connect(sender->local(), extensions, std::nullopt,
                          test::VideoEndpoint::ReceiveVideo{1000,
                                                            1001,
                                                            {{kPayloadType, SdpVideoFormat("VP8")}},
                                                            {{kRtxPayloadType, kPayloadType}}});
        receiver->receive_stream()->SetSink(&sink);
    });
    if (!connected.Wait(kConnectLimit)) {
        std::fprintf(stderr, "kit endpoints did not connect\n");
        return 1;
    }

    // Used only on the network thread once ticking has begun, which is why a plain bool is enough.
    bool running = true;
    std::function<void()> tick = [&] {
        if (!running) return;
        sender->Tick();
        receiver->Tick();
        // The next run is posted 5 ms after this one's work is done, so the real period is 5 ms
        // plus that work. Missed time is not made up.
        network->PostDelayedTask([&] { tick(); }, kTick);
    };
    network->PostTask([&] { tick(); });

    // An event that nobody sets serves as a sleep; the call goes on running on its own threads.
    Event().Wait(kWarmUp);
    // The statistics are read on the network thread, where the send stream is created and
    // destroyed. Layer 0 is read without a check, so the stream must have at least one layer.
    const auto sent_frames = [&] {
        return network->BlockingCall(
            [&] { return sender->send_stream()->GetStats().layers[0].frames_encoded; });
    };
    const auto sent_bytes = [&] {
        return network->BlockingCall(
            [&] { return sender->send_stream()->GetStats().layers[0].payload_bytes_sent; });
    };
    // The starting values are read in the same order as the final ones below, CPU and clock first,
    // so each difference spans nearly the same stretch. Subtracting them removes what the warm-up
    // sent and received.
    const double cpu_start = CpuSeconds();
    const int64_t wall_start = TimeMicros();
    const uint64_t frames_sent_start = sent_frames();
    const uint64_t bytes_start = sent_bytes();
    const int64_t frames_start = sink.frames;
    Event().Wait(TimeDelta::Seconds(seconds));
    const double cpu = CpuSeconds() - cpu_start;
    const double wall = (TimeMicros() - wall_start) / 1e6;
    const uint64_t frames_sent = sent_frames() - frames_sent_start;
    const uint64_t bytes = sent_bytes() - bytes_start;
    const int64_t frames_received = sink.frames - frames_start;

    network->BlockingCall([&] {
        // The order matters: with the flag cleared, a tick still in the queue returns before it
        // would use the endpoints reset below.
        running = false;
        // The sink is declared after the endpoints in main and would be destroyed before them, so
        // it is detached while the receiver still exists.
        receiver->receive_stream()->SetSink(nullptr);
        sender.reset();
        receiver.reset();
    });
    // CPU is a share of one core, so work on several threads can exceed 100. The rate counts
    // payload bytes only: 1250000 bytes over 10 s print as 1000 kbps. The received size is that of
    // the last decoded picture, or 0 if none arrived.
    std::printf(
        "{\"side\":\"kit\",\"width\":%d,\"height\":%d,\"seconds\":%.1f,\"cpu_s\":%.3f,"
        "\"cpu_percent\":%.2f,\"sent_fps\":%.1f,\"received_fps\":%.1f,\"received_width\":%d,"
        "\"received_height\":%d,\"kbps\":%.0f}\n",
        width, height, wall, cpu, 100.0 * cpu / wall, frames_sent / wall, frames_received / wall,
        sink.width.load(), sink.height.load(), bytes * 8 / wall / 1000);
    // Ends the thread while the tick function, which a pending delayed task may still refer to, is
    // in scope.
    network->Stop();
    return 0;
}
