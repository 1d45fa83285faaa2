// Video send stream -> simulated network -> video receive streams, on the kit's fake clock, with
// the library's real codecs at 360p: loss repaired by NACK and RTX, key frame requests when
// repair is not enough, and simulcast layers each decodable on its own.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kit/call/tests/call_test_support.h"
#include "kit/call/tests/video_stream_test_support.h"

namespace webrtc::test {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr uint32_t kSsrcs[] = {0x1000, 0x2000, 0x3000};
constexpr uint32_t kRtxSsrcs[] = {0x1001, 0x2001, 0x3001};
constexpr TimeDelta kOneWay = TimeDelta::Millis(40);

struct Codec {
    const char* name;
    SdpVideoFormat format;
    int payload_type;
    int rtx_payload_type;
};

Codec Vp8() {
    return {"VP8", Vp8Format(), kVp8PayloadType, kVp8RtxPayloadType};
}
Codec H264() {
    return {"H264", H264Format(), kH264PayloadType, kH264RtxPayloadType};
}

VideoSendStream::Config SendConfig(const Codec& codec, int layers) {
    VideoSendStream::Config config;
    for (int i = 0; i < layers; ++i) config.layers.push_back({kSsrcs[i], kRtxSsrcs[i]});
    config.format = codec.format;
    config.payload_type = codec.payload_type;
    config.rtx_payload_type = codec.rtx_payload_type;
    config.extensions = VideoTestExtensions();
    config.cname = "sender";
    return config;
}

VideoReceiveStream::Config ReceiveConfig(int layer) {
    VideoReceiveStream::Config config;
    config.remote_ssrc = kSsrcs[layer];
    config.rtx_ssrc = kRtxSsrcs[layer];
    config.cname = "receiver";
    config.transport_cc = true;
    return config;
}

// Starts the stream at `target_bps` and the source, runs for `duration`, stops the source and
// lets what is on its way arrive.
void RunStream(VideoLink& link, uint32_t target_bps, TimeDelta duration) {
    link.send->SetTargetBitrate(target_bps);
    link.send->Start();
    link.StartSource();
    link.RunFor(duration);
    link.StopSource();
    link.RunFor(TimeDelta::Seconds(1));
}

std::vector<double> Psnrs(const FrameRecorder& sink) {
    std::vector<double> psnr;
    for (const ReceivedFrame& frame : sink.frames) psnr.push_back(frame.psnr);
    return psnr;
}

double Mean(const std::vector<double>& values) {
    return values.empty() ? 0 : std::accumulate(values.begin(), values.end(), 0.0) / values.size();
}

// Capture to delivery, the worst of every frame.
TimeDelta WorstLatency(const FrameRecorder& sink) {
    TimeDelta worst = TimeDelta::Zero();
    for (const ReceivedFrame& frame : sink.frames) {
        worst = std::max(worst, frame.delivered - Timestamp::Millis(frame.rtp_timestamp / 90));
    }
    return worst;
}

struct LossCase {
    std::string name;
    Codec codec;
    double loss;
    bool reorder;
    // PSNR floors, a few dB under what these streams measure at 800 kbit/s (repeating the
    // test sequence's first two seconds, which the encoders learn): the mean over the frames
    // (measured 47.5 dB VP8, 49.7 dB H.264) and the worst frame, the first key frame (37.9 dB
    // VP8, 46.3 dB H.264). Loss repaired in time costs nothing.
    double min_mean_psnr;
    double min_frame_psnr;
};

class VideoStreamLossTest : public ::testing::TestWithParam<LossCase> {};

// Every frame encoded arrives decodable, in order and at once or after at most one NACK round
// trip; nothing needs a key frame.
TEST_P(VideoStreamLossTest, EveryFrameArrivesAfterAtMostOneRoundTrip) {
    const LossCase& c = GetParam();
    LinkConfig forward{.delay = kOneWay, .loss = c.loss};
    if (c.reorder) {
        forward.jitter = TimeDelta::Millis(10);
        forward.allow_reordering = true;
    }
    const LinkConfig backward{.delay = kOneWay, .loss = c.loss};
    VideoLink link(forward, backward, /*seed=*/11, SendConfig(c.codec, 1), {ReceiveConfig(0)},
                   kWidth, kHeight);
    RunStream(link, 800'000, TimeDelta::Seconds(5));

    const VideoSendStream::Stats sent = link.send->GetStats();
    const VideoReceiveStream::Stats received = link.receives[0]->GetStats();
    const FrameRecorder& sink = *link.sinks[0];
    const std::vector<double> psnr = Psnrs(sink);
    const TimeDelta worst = WorstLatency(sink);
    std::printf(
        "%s: %zu of %llu frames, %lld lost, %lld recovered, PSNR mean %.1f min %.1f dB, "
        "worst latency %lld ms\n",
        c.name.c_str(), sink.frames.size(),
        static_cast<unsigned long long>(sent.layers[0].frames_encoded),
        static_cast<long long>(received.packets_lost),
        static_cast<long long>(received.packets_recovered), Mean(psnr),
        psnr.empty() ? 0 : *std::min_element(psnr.begin(), psnr.end()),
        static_cast<long long>(worst.ms()));

    ASSERT_GE(sent.layers[0].frames_encoded, 140u);
    EXPECT_EQ(sink.frames.size(), sent.layers[0].frames_encoded);
    EXPECT_EQ(received.plis_sent, 0u);
    EXPECT_EQ(received.frames_dropped, 0u);
    EXPECT_EQ(received.decode_errors, 0u);
    for (size_t i = 1; i < sink.frames.size(); ++i) {
        EXPECT_GT(sink.frames[i].index, sink.frames[i - 1].index);
        EXPECT_GE(sink.frames[i].timestamp_us, sink.frames[i - 1].timestamp_us);
    }
    for (const ReceivedFrame& frame : sink.frames) {
        EXPECT_EQ(frame.width, kWidth);
        EXPECT_EQ(frame.height, kHeight);
    }
    EXPECT_GE(Mean(psnr), c.min_mean_psnr);
    EXPECT_GE(*std::min_element(psnr.begin(), psnr.end()), c.min_frame_psnr);
    // On time: the way there and the render delay. Repaired: the way there, the next frame
    // showing the hole, the reordering allowance, and one round trip for the NACK and the RTX
    // (jitter on the way there); a retransmission lost on the way takes one round more.
    const VideoReceiveStream::Config defaults;
    const TimeDelta round_trip = 2 * kOneWay + forward.jitter;
    const int rounds = sent.layers[0].packets_retransmitted > received.rtx_packets ? 2 : 1;
    const TimeDelta repaired = kOneWay + forward.jitter + kFrameInterval +
                               defaults.nack_reorder_delay + rounds * round_trip +
                               TimeDelta::Millis(5);
    const TimeDelta render_delay = defaults.render_delay;
    if (c.loss == 0) {
        EXPECT_EQ(received.packets_recovered, 0u);
        EXPECT_LE(worst, kOneWay + forward.jitter + render_delay + TimeDelta::Millis(10));
    } else {
        EXPECT_GT(received.packets_recovered, 0u);
        EXPECT_GT(received.nacks_sent, 0u);
        EXPECT_LE(worst, std::max(repaired, kOneWay + forward.jitter + render_delay));
        EXPECT_GE(sent.layers[0].packets_retransmitted, received.rtx_packets);
    }
    // The receiver's transport-wide feedback and reports went back.
    EXPECT_GT(link.to_a.rtcp_sent, 10);
}

INSTANTIATE_TEST_SUITE_P(
    Links, VideoStreamLossTest,
    ::testing::Values(LossCase{"VP8_clean", Vp8(), 0, false, 44, 35},
                      LossCase{"VP8_2pct_reordered", Vp8(), 0.02, true, 44, 35},
                      LossCase{"H264_clean", H264(), 0, false, 46, 43},
                      LossCase{"H264_2pct_reordered", H264(), 0.02, true, 46, 43}),
    [](const auto& info) { return info.param.name; });

class VideoStreamHeavyLossTest : public ::testing::TestWithParam<LossCase> {};

// At 10 % loss each way some holes stay open after three asks: the receiver gives up on them,
// asks for a key frame, skips to it and goes on; what it shows is never broken.
TEST_P(VideoStreamHeavyLossTest, AsksForAKeyFrameAndRecovers) {
    const LossCase& c = GetParam();
    const LinkConfig link_config{.delay = kOneWay, .loss = c.loss};
    VideoLink link(link_config, link_config, /*seed=*/5, SendConfig(c.codec, 1), {ReceiveConfig(0)},
                   kWidth, kHeight);
    RunStream(link, 800'000, TimeDelta::Seconds(8));

    const VideoSendStream::Stats sent = link.send->GetStats();
    const VideoReceiveStream::Stats received = link.receives[0]->GetStats();
    const FrameRecorder& sink = *link.sinks[0];
    const std::vector<double> psnr = Psnrs(sink);
    const auto last_second = std::ranges::count_if(
        sink.frames, [](const ReceivedFrame& frame) { return frame.rtp_timestamp / 90 >= 7000; });
    std::printf(
        "%s: %zu of %llu frames, %llu PLIs, %llu key frames sent, %lld recovered, "
        "PSNR mean %.1f min %.1f dB\n",
        c.name.c_str(), sink.frames.size(),
        static_cast<unsigned long long>(sent.layers[0].frames_encoded),
        static_cast<unsigned long long>(received.plis_sent),
        static_cast<unsigned long long>(sent.layers[0].key_frames_encoded),
        static_cast<long long>(received.packets_recovered), Mean(psnr),
        *std::min_element(psnr.begin(), psnr.end()));

    EXPECT_GE(received.plis_sent, 1u);
    EXPECT_GE(sent.layers[0].plis_received, 1u);
    EXPECT_GE(sent.layers[0].key_frames_encoded, 2u);
    EXPECT_GT(received.packets_recovered, 0u);
    EXPECT_EQ(received.decode_errors, 0u);
    // Most frames come, the stream runs to the end, and every frame shown is whole.
    EXPECT_GE(sink.frames.size() * 10, sent.layers[0].frames_encoded * 8);
    EXPECT_GE(last_second, 25);
    EXPECT_GE(Mean(psnr), c.min_mean_psnr);
    EXPECT_GE(*std::min_element(psnr.begin(), psnr.end()), c.min_frame_psnr);
}

INSTANTIATE_TEST_SUITE_P(Links, VideoStreamHeavyLossTest,
                         ::testing::Values(LossCase{"VP8_10pct", Vp8(), 0.10, false, 44, 35},
                                           LossCase{"H264_10pct", H264(), 0.10, false, 46, 43}),
                         [](const auto& info) { return info.param.name; });

class VideoStreamSimulcastTest : public ::testing::TestWithParam<Codec> {};

// Three layers (1/4, 1/2 and the whole of 640x360) on their own SSRCs and RTX SSRCs: a receive
// stream bound to one SSRC alone decodes that layer, through 2 % loss.
TEST_P(VideoStreamSimulcastTest, EachLayerDecodesOnItsOwn) {
    const Codec codec = GetParam();
    const LinkConfig link_config{.delay = kOneWay, .loss = 0.02};
    VideoLink link(link_config, link_config, /*seed=*/3, SendConfig(codec, 3),
                   {ReceiveConfig(0), ReceiveConfig(1), ReceiveConfig(2)}, kWidth, kHeight);
    // Enough for every layer: 60 + 150 kbit/s below, the rest (up to 800) on top.
    RunStream(link, 1'200'000, TimeDelta::Seconds(4));

    const VideoSendStream::Stats sent = link.send->GetStats();
    constexpr int kSizes[3][2] = {{160, 90}, {320, 180}, {640, 360}};
    // Floors a few dB under the measured means (VP8 42.2, 45.0, 47.4 dB; H.264 39.7, 42.3,
    // 50.1 dB). The lower layers are scaled from the ones above by the encoder and from the
    // source by the test, which costs them a little against the test's reference.
    constexpr double kMinMeanPsnr[3] = {36, 38, 44};
    for (int layer = 0; layer < 3; ++layer) {
        SCOPED_TRACE(layer);
        const VideoSendStream::LayerStats& layer_sent = sent.layers[layer];
        const VideoReceiveStream::Stats received = link.receives[layer]->GetStats();
        const FrameRecorder& sink = *link.sinks[layer];
        const std::vector<double> psnr = Psnrs(sink);
        for (const ReceivedFrame& frame : sink.frames) {
            EXPECT_EQ(frame.width, kSizes[layer][0]);
            EXPECT_EQ(frame.height, kSizes[layer][1]);
        }
        std::printf(
            "%s layer %d: %dx%d, %zu of %llu frames, %llu kbit/s target, %lld recovered, "
            "PSNR mean %.1f dB\n",
            codec.name, layer, layer_sent.width, layer_sent.height, sink.frames.size(),
            static_cast<unsigned long long>(layer_sent.frames_encoded),
            static_cast<unsigned long long>(layer_sent.target_bitrate_bps / 1000),
            static_cast<long long>(received.packets_recovered), Mean(psnr));
        EXPECT_EQ(layer_sent.ssrc, kSsrcs[layer]);
        EXPECT_EQ(layer_sent.width, kSizes[layer][0]);
        EXPECT_GT(layer_sent.target_bitrate_bps, 0u);
        ASSERT_GE(layer_sent.frames_encoded, 110u);
        EXPECT_EQ(sink.frames.size(), layer_sent.frames_encoded);
        EXPECT_EQ(received.decode_errors, 0u);
        EXPECT_GE(Mean(psnr), kMinMeanPsnr[layer]);
        EXPECT_GT(received.rtx_packets, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoStreamSimulcastTest, ::testing::Values(Vp8(), H264()),
                         [](const auto& info) { return std::string(info.param.name); });

// Queues whose tasks run in the simulated network's loop, for the streams' encoder and decode
// queues, so that a Call test runs the way a call does and still the same on every run.
class SimulatedTaskQueueFactory : public TaskQueueFactory {
public:
    explicit SimulatedTaskQueueFactory(SimulatedNetwork& network) : network_(network) {}
    std::unique_ptr<TaskQueueBase, TaskQueueDeleter> CreateTaskQueue(std::string_view,
                                                                     Priority) const override {
        return std::unique_ptr<TaskQueueBase, TaskQueueDeleter>(new SimulatedTaskQueue(network_));
    }

private:
    SimulatedNetwork& network_;
};

// Two Calls carry 360p VP8 through a 1 Mbit/s bottleneck: congestion control's share reaches
// the encoder, which settles under the bottleneck, and the pictures keep coming, whole and soon.
TEST(VideoCallTest, TheStreamFollowsTheBottleneck) {
    const LinkConfig bottleneck{.rate_bps = 1'000'000, .queue_bytes = 200'000, .delay = kOneWay};
    const LinkConfig back{.delay = kOneWay};
    CallPair calls(
        bottleneck, back, /*seed=*/4,
        {.min_bitrate_bps = 30'000, .start_bitrate_bps = 300'000, .max_bitrate_bps = 2'500'000});
    SimulatedTaskQueueFactory queues(calls.network);
    VideoSendStream::Config send = SendConfig(Vp8(), 1);
    send.transport = &calls.transport_a;
    send.encoder_factory = &EncoderFactory();
    // More than the bottleneck takes, so that the network, not the encoder, sets the rate.
    send.max_bitrate_bps = 2'500'000;
    send.task_queue_factory = &queues;
    send.rtp_timestamp_offset = 0;
    VideoSendStream* sender = nullptr;
    calls.worker_a.PostTask([&] { sender = calls.call_a->CreateVideoSendStream(send); });
    VideoReceiveStream::Config receive = ReceiveConfig(0);
    receive.local_ssrc = kReceiverSsrc;
    receive.decoders = TestDecoders();
    receive.rtx_associated_payload_types = TestRtxPayloadTypes();
    receive.decoder_factory = &DecoderFactory();
    receive.rtcp_send_transport = &calls.transport_b;
    receive.task_queue_factory = &queues;
    std::map<int64_t, int> sent;
    FrameRecorder sink(&sent, kWidth, kHeight);
    VideoReceiveStream* receiver = nullptr;
    calls.worker_b.PostTask([&] {
        receiver = calls.call_b->CreateVideoReceiveStream(receive);
        receiver->SetSink(&sink);
    });
    calls.network.RunFor(TimeDelta::Millis(1));
    ASSERT_NE(sender, nullptr);
    ASSERT_NE(receiver, nullptr);
    sender->Start();
    int index = 0;
    calls.network.AddPeriodic(kFrameInterval, [&] {
        const Timestamp now = calls.network.Now();
        sent[now.us() / 1000] = index;
        sender->OnFrame(VideoFrame::Builder()
                            .set_video_frame_buffer(TestPicture(kWidth, kHeight, index++))
                            .set_timestamp_us(now.us())
                            .build());
    });
    calls.network.RunFor(TimeDelta::Seconds(15));

    const VideoSendStream::LayerStats layer = sender->GetStats().layers[0];
    const VideoReceiveStream::Stats received = receiver->GetStats();
    const DataRate target = calls.TargetOfA();
    // The last five seconds: frames shown, and how long after capture.
    int recent = 0;
    TimeDelta worst = TimeDelta::Zero();
    for (const ReceivedFrame& frame : sink.frames) {
        if (frame.delivered < Timestamp::Seconds(10)) continue;
        ++recent;
        worst = std::max(worst, frame.delivered - Timestamp::Millis(frame.rtp_timestamp / 90));
    }
    std::printf(
        "through 1 Mbit/s: target %lld kbit/s, encoder %u kbit/s, %zu of %llu frames, "
        "%d in the last 5 s, worst latency then %lld ms, %llu PLIs\n",
        static_cast<long long>(target.kbps()), layer.target_bitrate_bps / 1000, sink.frames.size(),
        static_cast<unsigned long long>(layer.frames_encoded), recent,
        static_cast<long long>(worst.ms()), static_cast<unsigned long long>(received.plis_sent));
    EXPECT_GE(target.bps(), 600'000);
    EXPECT_LE(target.bps(), 1'000'000);
    // The stream's share of the target, within its layer's limits.
    EXPECT_GE(layer.target_bitrate_bps, 500'000u);
    EXPECT_LE(layer.target_bitrate_bps, 1'000'000u);
    EXPECT_GE(recent, 135);
    EXPECT_LT(worst, TimeDelta::Millis(400));
    EXPECT_EQ(received.decode_errors, 0u);
    calls.worker_b.PostTask([&] {
        receiver->SetSink(nullptr);
        calls.call_b->DestroyVideoReceiveStream(receiver);
    });
    calls.worker_a.PostTask([&] { calls.call_a->DestroyVideoSendStream(sender); });
    calls.network.RunFor(TimeDelta::Millis(1));
}

}  // namespace
}  // namespace webrtc::test
