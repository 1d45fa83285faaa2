// The video send and receive streams on their own, at small sizes: the layer tables, what goes
// on the wire (key frames, RTX, header extensions), what the receiver asks for and when, the
// frame transformer hooks on both sides, and the sink.
#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "kit/call/rtp_packet_sender.h"
#include "kit/call/tests/video_stream_test_support.h"
#include "kit/call/video_send_layers.h"
#include "kit/rtp/rtcp_compound.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/video/simulcast_utility.h"

namespace webrtc::test {
namespace {

constexpr uint32_t kSsrcs[] = {0x1000, 0x2000, 0x3000};
constexpr uint32_t kRtxSsrcs[] = {0x1001, 0x2001, 0x3001};

VideoSendStream::Config SendConfig(int layers, SdpVideoFormat format = Vp8Format(),
                                   int payload_type = kVp8PayloadType,
                                   std::optional<int> rtx_payload_type = kVp8RtxPayloadType) {
    VideoSendStream::Config config;
    for (int i = 0; i < layers; ++i) config.layers.push_back({kSsrcs[i], kRtxSsrcs[i]});
    config.format = std::move(format);
    config.payload_type = payload_type;
    config.rtx_payload_type = rtx_payload_type;
    config.extensions = VideoTestExtensions();
    config.cname = "sender";
    return config;
}

VideoReceiveStream::Config ReceiveConfig(int layer = 0) {
    VideoReceiveStream::Config config;
    config.remote_ssrc = kSsrcs[layer];
    config.rtx_ssrc = kRtxSsrcs[layer];
    return config;
}

// A link without delay or loss, unless told otherwise.
std::unique_ptr<VideoLink> MakeLink(VideoSendStream::Config send,
                                    std::vector<VideoReceiveStream::Config> receives,
                                    int width = 160, int height = 90,
                                    const LinkConfig& backward = {},
                                    const LinkConfig& forward = {}) {
    auto link = std::make_unique<VideoLink>(forward, backward, /*seed=*/1, std::move(send),
                                            std::move(receives), width, height);
    link->to_b.keep = true;
    link->send->SetTargetBitrate(300'000);
    link->send->Start();
    return link;
}

std::vector<RtpPacketReceived> Parsed(const VideoLink& link, size_t from = 0) {
    std::vector<RtpPacketReceived> packets;
    for (size_t i = from; i < link.to_b.sent_rtp.size(); ++i) {
        RtpPacketReceived packet(&link.extensions);
        EXPECT_TRUE(packet.Parse(link.to_b.sent_rtp[i].data(), link.to_b.sent_rtp[i].size()));
        packets.push_back(std::move(packet));
    }
    return packets;
}

std::vector<uint8_t> Pli(uint32_t media_ssrc) {
    rtcp::Pli pli;
    pli.SetSenderSsrc(kReceiverSsrc);
    pli.SetMediaSsrc(media_ssrc);
    return pli.Build();
}

std::vector<uint8_t> Fir(uint32_t media_ssrc, uint8_t seq_nr) {
    rtcp::Fir fir;
    fir.SetSenderSsrc(kReceiverSsrc);
    EXPECT_TRUE(fir.AddRequestTo(media_ssrc, seq_nr));
    return fir.Build();
}

std::vector<uint8_t> Nack(uint32_t media_ssrc, std::vector<uint16_t> ids) {
    rtcp::Nack nack;
    nack.SetSenderSsrc(kReceiverSsrc);
    nack.SetMediaSsrc(media_ssrc);
    EXPECT_TRUE(nack.SetPacketIds(std::move(ids)));
    return nack.Build();
}

struct LayersCase {
    std::string name;
    VideoSendLayersRequest request;
    // Per layer: width, height, frame rate, min, target, max kbit/s.
    std::vector<std::array<int, 6>> layers;
    unsigned start_kbps;
    unsigned max_kbps;
};

TEST(VideoSendLayersTest, LayersFollowTheTables) {
    const LayersCase cases[] = {
        {"camera 720p, three SSRCs",
         {.input_width = 1280, .input_height = 720, .max_layers = 3},
         {{320, 180, 30, 50, 150, 250},
          {640, 360, 30, 150, 500, 800},
          {1280, 720, 30, 500, 1500, 2500}},
         300,
         150 + 500 + 2500},
        {"camera 360p keeps three layers",
         {.input_width = 640, .input_height = 360, .max_layers = 3, .start_bitrate_bps = 5'000'000},
         {{160, 90, 30, 30, 60, 100}, {320, 180, 30, 50, 150, 250}, {640, 360, 30, 150, 500, 800}},
         60 + 150 + 800,
         60 + 150 + 800},
        {"camera 180p has room for two",
         {.input_width = 320, .input_height = 180, .max_layers = 3},
         {{160, 90, 30, 30, 60, 100}, {320, 180, 30, 50, 150, 250}},
         300,
         60 + 250},
        {"a small camera has one",
         {.input_width = 200, .input_height = 100, .max_layers = 3, .start_bitrate_bps = 10'000},
         {{200, 100, 30, 50, 150, 250}},
         50,
         250},
        {"odd sizes are cut to layers with even sides",
         {.input_width = 1366, .input_height = 769, .max_layers = 3},
         {{340, 192, 30, 100, 300, 450},
          {680, 384, 30, 300, 900, 1300},
          {1360, 768, 30, 800, 3000, 4500}},
         300,
         300 + 900 + 4500},
        {"one layer is cut to even sides",
         {.input_width = 321, .input_height = 181, .max_layers = 1, .max_framerate = 15},
         {{320, 180, 15, 50, 150, 250}},
         250,
         250},
        {"screen sharing on two SSRCs: two full-size layers",
         {.input_width = 1921,
          .input_height = 1080,
          .max_layers = 2,
          .is_screencast = true,
          .max_framerate = 15},
         {{1920, 1080, 5, 50, 200, 300}, {1920, 1080, 15, 400, 1200, 2500}},
         300,
         200 + 2500},
        {"a stream maximum below the table's leaves the top layer its minimum",
         {.input_width = 1280, .input_height = 720, .max_layers = 3, .max_bitrate_bps = 1'000'000},
         {{320, 180, 30, 50, 150, 250},
          {640, 360, 30, 150, 500, 800},
          {1280, 720, 30, 500, 500, 500}},
         300,
         1000},
        {"a stream maximum above the table's goes to the top layer",
         {.input_width = 640,
          .input_height = 360,
          .max_layers = 1,
          .start_bitrate_bps = 2'000'000,
          .max_bitrate_bps = 1'700'000},
         {{640, 360, 30, 150, 500, 1700}},
         1700,
         1700},
    };
    for (const LayersCase& c : cases) {
        SCOPED_TRACE(c.name);
        const VideoCodec codec = CreateVideoSendCodec(c.request);
        const int count = VideoSendLayerCount(codec);
        ASSERT_EQ(count, static_cast<int>(c.layers.size()));
        for (int i = 0; i < count; ++i) {
            const SimulcastStream& stream = codec.simulcastStream[i];
            EXPECT_EQ(
                (std::array<int, 6>{
                    stream.width, stream.height, static_cast<int>(stream.maxFramerate),
                    static_cast<int>(stream.minBitrate), static_cast<int>(stream.targetBitrate),
                    static_cast<int>(stream.maxBitrate)}),
                c.layers[i])
                << "layer " << i;
        }
        EXPECT_EQ(codec.width, c.layers.back()[0]);
        EXPECT_EQ(codec.height, c.layers.back()[1]);
        EXPECT_EQ(codec.minBitrate, static_cast<unsigned>(c.layers.front()[3]));
        EXPECT_EQ(codec.maxBitrate, c.max_kbps);
        EXPECT_EQ(codec.startBitrate, c.start_kbps);
        EXPECT_EQ(codec.mode, c.request.is_screencast ? VideoCodecMode::kScreensharing
                                                      : VideoCodecMode::kRealtimeVideo);
        // The encoders take them as they are.
        if (count > 1) {
            EXPECT_TRUE(SimulcastUtility::ValidSimulcastParameters(codec, count));
        }
    }
    EXPECT_EQ(CreateVideoSendCodec({.input_width = 1, .input_height = 1}).width, 0);
}

// OpenH264's bounds: sides of 16 pixels at least, 36864 macroblocks at most.
constexpr int kH264MinSide = 16;
constexpr int kH264MaxMacroblocks = 36864;

TEST(VideoSendLayersTest, InputsOutsideWhatTheEncoderTakesAreFittedToIt) {
    struct FitCase {
        int width, height;
        VideoSendSize fitted;
    };
    const FitCase cases[] = {
        {640, 360, {640, 360}},     {4096, 2304, {4096, 2304}},  // the largest picture, whole
        {8192, 16, {8192, 16}},     {16, 8192, {16, 8192}},
        {4112, 2304, {4096, 2288}},  // 257 x 144 macroblocks: scaled down to whole ones
        {8192, 4320, {4224, 2224}}, {4112, 2290, {4112, 2288}},
        {8, 8, {16, 16}},  // short sides stretched
        {2, 2, {16, 16}},           {15, 15, {16, 16}},
        {16, 8, {16, 16}},          {8192, 8, {8192, 16}},
        {24, 8192, {24, 8192}},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const VideoSendSize fitted =
            FitVideoSendInput(c.width, c.height, kH264MinSide, kH264MaxMacroblocks);
        EXPECT_EQ(fitted, c.fitted) << fitted.width << "x" << fitted.height;
        EXPECT_LE(((fitted.width + 15) / 16) * ((fitted.height + 15) / 16), kH264MaxMacroblocks);
        // An encoder without bounds takes the input as it is.
        EXPECT_EQ(FitVideoSendInput(c.width, c.height, 1, 0), (VideoSendSize{c.width, c.height}));
    }

    // Layers: none with a side below what the encoder takes.
    struct LayerCountCase {
        int width, height, layers;
    };
    const LayerCountCase counts[] = {
        {8192, 16, 1}, {16, 4096, 1}, {24, 8192, 1}, {64, 4096, 3}, {640, 360, 3}, {4096, 2288, 3},
    };
    for (const LayerCountCase& c : counts) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const VideoCodec codec = CreateVideoSendCodec({.codec_type = kVideoCodecH264,
                                                       .input_width = c.width,
                                                       .input_height = c.height,
                                                       .max_layers = 3,
                                                       .min_layer_side = kH264MinSide});
        ASSERT_EQ(VideoSendLayerCount(codec), c.layers);
        EXPECT_GE(std::min(codec.simulcastStream[0].width, codec.simulcastStream[0].height),
                  kH264MinSide);
    }
}

TEST(VideoSendLayersTest, LayersFromSsrcGroups) {
    using Layers = std::vector<std::pair<uint32_t, std::optional<uint32_t>>>;
    const auto layers = [](uint32_t content, const std::vector<SsrcGroup>& groups) {
        Layers out;
        for (const auto& layer : VideoSendStream::LayersFromSsrcGroups(content, groups)) {
            out.emplace_back(layer.ssrc, layer.rtx_ssrc);
        }
        return out;
    };
    const SsrcGroup sim("SIM", {1, 2, 3});
    EXPECT_EQ(layers(1, {sim, {"FID", {1, 4}}, {"FID", {2, 5}}, {"FID", {3, 6}}}),
              (Layers{{1, 4}, {2, 5}, {3, 6}}));
    // FID groups before the SIM group, one layer without a partner.
    EXPECT_EQ(layers(1, {{"FID", {3, 6}}, {"FID", {1, 4}}, sim}),
              (Layers{{1, 4}, {2, std::nullopt}, {3, 6}}));
    EXPECT_EQ(layers(7, {{"FID", {7, 8}}}), (Layers{{7, 8}}));
    EXPECT_EQ(layers(1, {{"SIM", {1, 2, 3, 4}}}),
              (Layers{{1, std::nullopt}, {2, std::nullopt}, {3, std::nullopt}}));
    EXPECT_EQ(layers(7, {}), (Layers{{7, std::nullopt}}));
}

TEST(VideoSendStreamTest, KeyFramesOnStartPliAndFir) {
    auto link = MakeLink(SendConfig(2), {}, 320, 180);
    link->StartSource();
    const auto key_frames = [&] { return link->send->GetStats().layers[0].key_frames_encoded; };
    const auto run = [&] { link->RunFor(TimeDelta::Millis(100)); };
    run();
    EXPECT_EQ(key_frames(), 1u);
    link->send->DeliverRtcp(Pli(kSsrcs[0]));
    run();
    EXPECT_EQ(key_frames(), 2u);
    // Another stream's request, and a repeated FIR command, change nothing.
    link->send->DeliverRtcp(Pli(0x9999));
    run();
    EXPECT_EQ(key_frames(), 2u);
    link->send->DeliverRtcp(Fir(kSsrcs[0], 7));
    run();
    EXPECT_EQ(key_frames(), 3u);
    link->send->DeliverRtcp(Fir(kSsrcs[0], 7));
    run();
    EXPECT_EQ(key_frames(), 3u);
    link->send->DeliverRtcp(Fir(kSsrcs[0], 8));
    run();
    EXPECT_EQ(key_frames(), 4u);
    // A request is for its layer alone.
    const VideoSendStream::Stats stats = link->send->GetStats();
    EXPECT_EQ(stats.layers[1].key_frames_encoded, 1u);
    EXPECT_EQ(stats.layers[0].plis_received, 1u);
    EXPECT_EQ(stats.layers[0].firs_received, 2u);
    // A stream started again starts from a key frame.
    link->send->Stop();
    run();
    link->send->Start();
    run();
    EXPECT_EQ(key_frames(), 5u);
    EXPECT_EQ(link->send->GetStats().layers[1].key_frames_encoded, 2u);
}

TEST(VideoSendStreamTest, AnswersNackWithRtxOrWithTheOriginal) {
    for (const bool rtx : {true, false}) {
        SCOPED_TRACE(rtx ? "RTX" : "no RTX");
        VideoSendStream::Config config = SendConfig(1);
        if (!rtx) config.layers[0].rtx_ssrc.reset();
        auto link = MakeLink(std::move(config), {});
        link->StartSource();
        link->RunFor(TimeDelta::Millis(300));
        const std::vector<RtpPacketReceived> sent = Parsed(*link);
        ASSERT_GE(sent.size(), 8u);
        const RtpPacketReceived& original = sent[5];
        const size_t before = link->to_b.sent_rtp.size();
        link->send->DeliverRtcp(Nack(
            kSsrcs[0],
            {original.SequenceNumber(), static_cast<uint16_t>(original.SequenceNumber() + 30000)}));
        const std::vector<RtpPacketReceived> resent = Parsed(*link, before);
        ASSERT_EQ(resent.size(), 1u);
        const RtpPacketReceived& again = resent[0];
        EXPECT_EQ(again.Timestamp(), original.Timestamp());
        EXPECT_EQ(again.Marker(), original.Marker());
        std::span<const uint8_t> payload = again.payload();
        if (rtx) {
            EXPECT_EQ(again.Ssrc(), kRtxSsrcs[0]);
            EXPECT_EQ(again.PayloadType(), kVp8RtxPayloadType);
            ASSERT_GE(payload.size(), 2u);
            EXPECT_EQ(payload[0] << 8 | payload[1], original.SequenceNumber());
            payload = payload.subspan(2);
        } else {
            EXPECT_EQ(again.Ssrc(), kSsrcs[0]);
            EXPECT_EQ(again.PayloadType(), kVp8PayloadType);
            EXPECT_EQ(again.SequenceNumber(), original.SequenceNumber());
        }
        EXPECT_TRUE(std::ranges::equal(payload, original.payload()));
        // It takes a transport-wide number of its own.
        uint16_t first = 0, second = 0;
        ASSERT_TRUE(original.GetExtension<TransportSequenceNumber>(&first));
        ASSERT_TRUE(again.GetExtension<TransportSequenceNumber>(&second));
        EXPECT_NE(first, second);
        EXPECT_TRUE(link->to_b.rtp_options.back().is_retransmit);
        const VideoSendStream::LayerStats stats = link->send->GetStats().layers[0];
        EXPECT_EQ(stats.nack_requests, 2u);
        EXPECT_EQ(stats.packets_retransmitted, 1u);
    }
}

TEST(VideoSendStreamTest, HeaderExtensionsOnEveryPacketAndOrientationWhereNeeded) {
    auto link = MakeLink(SendConfig(1), {});
    link->StartSource(kVideoRotation_90);
    link->RunFor(TimeDelta::Millis(300));
    const size_t turned = link->sent.size();
    link->rotation = kVideoRotation_180;
    link->RunFor(TimeDelta::Millis(300));
    const std::vector<RtpPacketReceived> packets = Parsed(*link);
    ASSERT_EQ(packets.size(), link->to_b.rtp_options.size());
    std::vector<std::pair<uint32_t, VideoRotation>> orientations;
    for (size_t i = 0; i < packets.size(); ++i) {
        uint32_t send_time = 0;
        EXPECT_TRUE(packets[i].GetExtension<AbsoluteSendTime>(&send_time));
        uint16_t number = 0;
        ASSERT_TRUE(packets[i].GetExtension<TransportSequenceNumber>(&number));
        EXPECT_EQ(number, static_cast<uint16_t>(link->to_b.rtp_options[i].packet_id));
        EXPECT_EQ(link->to_b.rtp_options[i].packet_id,
                  link->to_b.rtp_options[0].packet_id + int64_t(i));
        EXPECT_TRUE(link->to_b.rtp_options[i].included_in_feedback);
        VideoRotation rotation;
        if (packets[i].GetExtension<VideoOrientation>(&rotation)) {
            EXPECT_TRUE(packets[i].Marker()) << "only a frame's last packet carries it";
            orientations.emplace_back(packets[i].Timestamp(), rotation);
        }
    }
    // The key frame at the start and the first frame after the turn.
    uint32_t first_turned_timestamp = 0;
    for (const auto& [ms, index] : link->sent) {
        if (index == static_cast<int>(turned))
            first_turned_timestamp = static_cast<uint32_t>(ms * 90);
    }
    EXPECT_EQ(orientations,
              (std::vector<std::pair<uint32_t, VideoRotation>>{
                  {0, kVideoRotation_90}, {first_turned_timestamp, kVideoRotation_180}}));
}

TEST(VideoSendStreamTest, DropsFramesWhoseCaptureTimeDoesNotAdvance) {
    auto link = MakeLink(SendConfig(1), {});
    const auto frame = [&](int64_t timestamp_us) {
        return VideoFrame::Builder()
            .set_video_frame_buffer(TestPicture(160, 90, 0))
            .set_timestamp_us(timestamp_us)
            .build();
    };
    link->clock.AdvanceTime(TimeDelta::Millis(50));
    link->send->OnFrame(frame(10'000));
    link->send->OnFrame(frame(10'900));  // the same millisecond
    link->send->OnFrame(frame(9'000));
    link->send->OnFrame(frame(0));  // now: 50 ms
    link->send->OnFrame(frame(50'000));
    link->send->OnFrame(frame(51'000));
    const VideoSendStream::Stats stats = link->send->GetStats();
    EXPECT_EQ(stats.frames_input, 6u);
    EXPECT_EQ(stats.frames_dropped_capture_time, 3u);
    EXPECT_EQ(stats.frames_encoded, 3u);
    // RTP time is 90 per capture millisecond.
    std::vector<uint32_t> timestamps;
    for (const RtpPacketReceived& packet : Parsed(*link)) {
        if (timestamps.empty() || timestamps.back() != packet.Timestamp()) {
            timestamps.push_back(packet.Timestamp());
        }
    }
    EXPECT_EQ(timestamps, (std::vector<uint32_t>{900, 4500, 4590}));
}

TEST(VideoSendStreamTest, SendsNothingWhileStoppedOrWithoutBitrate) {
    auto link = MakeLink(SendConfig(1), {});
    link->send->Stop();
    link->StartSource();
    link->RunFor(TimeDelta::Seconds(2));
    EXPECT_TRUE(link->to_b.sent_rtp.empty());
    EXPECT_TRUE(link->to_b.sent_rtcp.empty());
    EXPECT_EQ(link->send->GetStats().frames_encoded, 0u);
    // No bitrate: the encoder sends no layer.
    link->send->SetTargetBitrate(0);
    link->send->Start();
    link->RunFor(TimeDelta::Millis(500));
    EXPECT_TRUE(link->to_b.sent_rtp.empty());
    EXPECT_GT(link->send->GetStats().frames_encoded, 0u);
    link->send->SetTargetBitrate(200'000);
    link->RunFor(TimeDelta::Millis(1500));
    const VideoSendStream::LayerStats layer = link->send->GetStats().layers[0];
    EXPECT_GT(layer.frames_encoded, 30u);
    EXPECT_EQ(layer.key_frames_encoded, 1u);
    // All of it, up to the layer's maximum.
    EXPECT_EQ(layer.target_bitrate_bps, 100'000u);
    // A sender report while sending.
    ASSERT_FALSE(link->to_b.sent_rtcp.empty());
    bool sender_report = false;
    rtcp::ParseCompoundPacket(link->to_b.sent_rtcp.back(), [&](const rtcp::Packet& packet) {
        if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet)) {
            sender_report = sr->sender_ssrc() == kSsrcs[0] && sr->sender_packet_count() > 0;
        }
    });
    EXPECT_TRUE(sender_report);
}

// Appends a trailer to each frame going out and records the SSRCs it saw; the receive side's
// twin checks and strips it. Both hand the frame back at once, as the end-to-end transformer
// does, or drop the frame `drop_at` (counting from 0), or hand back the first three bytes alone
// of the frame `cut_at`, which no decoder can read.
class TrailerTransformer : public RegisteringTransformer {
public:
    static constexpr uint8_t kTrailer[] = {0xde, 0xad, 0xbe, 0xef};

    explicit TrailerTransformer(bool outgoing, int drop_at = -1, int cut_at = -1)
        : outgoing_(outgoing), drop_at_(drop_at), cut_at_(cut_at) {}

    void Transform(std::unique_ptr<TransformableFrameInterface> frame) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ssrcs.push_back(frame->GetSsrc());
        const auto* video = dynamic_cast<TransformableVideoFrameInterface*>(frame.get());
        ASSERT_NE(video, nullptr);
        if (video->IsKeyFrame()) ++key_frames;
        std::vector<uint8_t> data(frame->GetData().begin(), frame->GetData().end());
        if (outgoing_) {
            data.insert(data.end(), std::begin(kTrailer), std::end(kTrailer));
        } else {
            ASSERT_GE(data.size(), sizeof(kTrailer));
            EXPECT_EQ(std::memcmp(data.data() + data.size() - sizeof(kTrailer), kTrailer,
                                  sizeof(kTrailer)),
                      0);
            data.resize(data.size() - sizeof(kTrailer));
        }
        const int index = static_cast<int>(ssrcs.size()) - 1;
        if (index == drop_at_) return;
        if (index == cut_at_) data.resize(3);
        frame->SetData(data);
        // With the lock held, as the end-to-end transformer does.
        if (auto callback = CallbackFor(frame->GetSsrc())) {
            callback->OnTransformedFrame(std::move(frame));
        }
    }

    std::vector<uint32_t> ssrcs;
    int key_frames = 0;

private:
    std::mutex mutex_;
    const bool outgoing_;
    const int drop_at_;
    const int cut_at_;
};

class VideoTransformerTest : public ::testing::TestWithParam<bool> {};

// Each layer has its own transformer, which sees that layer's frames alone; the packets carry
// what it gave back (for H.264 split at the start codes of the transformed bytes), and the
// receive side's transformer gets exactly those bytes before they are decoded.
TEST_P(VideoTransformerTest, EachLayerThroughItsOwnTransformer) {
    const bool h264 = GetParam();
    // 320x180 makes two layers: the third SSRC stays silent.
    auto link = MakeLink(
        h264 ? SendConfig(3, H264Format(), kH264PayloadType, kH264RtxPayloadType) : SendConfig(3),
        {ReceiveConfig(0), ReceiveConfig(1)}, 320, 180);
    std::vector<scoped_refptr<TrailerTransformer>> out;
    for (uint32_t ssrc : kSsrcs) {
        out.push_back(make_ref_counted<TrailerTransformer>(true));
        link->send->SetFrameTransformer(ssrc, out.back());
    }
    std::vector<scoped_refptr<TrailerTransformer>> in;
    for (auto& receive : link->receives) {
        in.push_back(make_ref_counted<TrailerTransformer>(false));
        receive->SetFrameTransformer(in.back());
    }
    link->StartSource();
    link->RunFor(TimeDelta::Seconds(1));
    link->StopSource();
    link->RunFor(TimeDelta::Millis(200));
    const VideoSendStream::Stats stats = link->send->GetStats();
    for (int layer = 0; layer < 2; ++layer) {
        SCOPED_TRACE(layer);
        EXPECT_GE(out[layer]->ssrcs.size(), 25u);
        EXPECT_EQ(out[layer]->ssrcs.size(), stats.layers[layer].frames_encoded);
        EXPECT_TRUE(std::ranges::all_of(out[layer]->ssrcs,
                                        [&](uint32_t ssrc) { return ssrc == kSsrcs[layer]; }));
        EXPECT_EQ(out[layer]->key_frames, 1);
        EXPECT_EQ(in[layer]->ssrcs.size(), out[layer]->ssrcs.size());
        EXPECT_EQ(in[layer]->key_frames, 1);
        EXPECT_EQ(link->sinks[layer]->frames.size(), out[layer]->ssrcs.size());
        EXPECT_EQ(link->receives[layer]->GetStats().decode_errors, 0u);
    }
    EXPECT_TRUE(out[2]->ssrcs.empty());
    EXPECT_EQ(stats.layers[2].packets_sent, 0u);
}

struct CodecCase {
    std::string name;
    SdpVideoFormat format;
    int payload_type;
    int rtx_payload_type;
};

class VideoCodecsTest : public ::testing::TestWithParam<CodecCase> {};

// Every codec the library offers goes through the streams and 5 % loss each way, its sequence
// numbers wrapping on the way: every frame arrives whole and decodes at the size sent.
TEST_P(VideoCodecsTest, EveryFrameDecodes) {
    const CodecCase& c = GetParam();
    VideoSendStream::Config send = SendConfig(1, c.format, c.payload_type, c.rtx_payload_type);
    send.initial_sequence_number = 65500;
    const LinkConfig lossy{.delay = TimeDelta::Millis(20), .loss = 0.05};
    auto link = MakeLink(std::move(send), {ReceiveConfig()}, 160, 90, lossy, lossy);
    link->StartSource();
    link->RunFor(TimeDelta::Seconds(3));
    link->StopSource();
    link->RunFor(TimeDelta::Millis(500));
    const VideoSendStream::LayerStats sent = link->send->GetStats().layers[0];
    const VideoReceiveStream::Stats received = link->receives[0]->GetStats();
    ASSERT_GE(sent.frames_encoded, 85u);
    EXPECT_GT(sent.packets_sent, 36u) << "the sequence numbers wrapped";
    EXPECT_GT(received.packets_recovered, 0u);
    EXPECT_EQ(received.decode_errors, 0u);
    EXPECT_EQ(received.plis_sent, 0u);
    EXPECT_EQ(link->sinks[0]->frames.size(), sent.frames_encoded);
    for (const ReceivedFrame& frame : link->sinks[0]->frames) {
        EXPECT_EQ(frame.width, 160);
        EXPECT_EQ(frame.height, 90);
        EXPECT_GT(frame.psnr, 30);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codecs, VideoCodecsTest,
    ::testing::Values(CodecCase{"VP8", Vp8Format(), kVp8PayloadType, kVp8RtxPayloadType},
                      CodecCase{"VP9", SdpVideoFormat("VP9", {{"profile-id", "0"}}),
                                kVp9PayloadType, kVp9RtxPayloadType},
                      CodecCase{"AV1", SdpVideoFormat("AV1"), kAv1PayloadType, kAv1RtxPayloadType},
                      CodecCase{"H264", H264Format(), kH264PayloadType, kH264RtxPayloadType}),
    [](const auto& info) { return info.param.name; });

// A new input size: the encoder starts again at it (with a key frame), and the receiver
// follows without asking.
TEST(VideoSendStreamTest, FollowsTheInputSize) {
    auto link = MakeLink(SendConfig(1), {ReceiveConfig()}, 320, 180);
    link->StartSource();
    link->RunFor(TimeDelta::Seconds(1));
    link->width = 160;
    link->height = 90;
    link->RunFor(TimeDelta::Seconds(1));
    link->StopSource();
    link->RunFor(TimeDelta::Millis(200));
    const std::vector<ReceivedFrame>& frames = link->sinks[0]->frames;
    ASSERT_GT(frames.size(), 50u);
    size_t turn = 0;
    while (turn < frames.size() && frames[turn].width == 320) ++turn;
    EXPECT_GT(turn, 25u);
    for (size_t i = turn; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].width, 160);
        EXPECT_EQ(frames[i].height, 90);
    }
    EXPECT_EQ(frames.size(), link->send->GetStats().layers[0].frames_encoded);
    EXPECT_EQ(link->send->GetStats().layers[0].key_frames_encoded, 2u);
    EXPECT_EQ(link->receives[0]->GetStats().plis_sent, 0u);
}

// With a pacer, packets go to it (never to the transport), retransmissions marked; whoever sends
// them stamps the send time and the transport-wide number. This one passes them on at once.
class PassingPacer : public RtpPacketSender {
public:
    void EnqueuePackets(std::vector<Packet> packets) override {
        for (Packet& p : packets) {
            EXPECT_TRUE(p.packet->HasExtension(TransportSequenceNumber::kId));
            if (p.retransmission) ++retransmitted;
            const RtpPacketOptions options =
                PrepareForSending(*p.packet, &link->transport_sequence_numbers, link->network.Now(),
                                  p.retransmission);
            EXPECT_EQ(options.is_retransmit, p.retransmission);
            link->to_b.SendRtp(p.packet->data(), options);
            ++passed;
        }
    }
    VideoLink* link = nullptr;
    int passed = 0;
    int retransmitted = 0;
};

TEST(VideoSendStreamTest, PacketsGoThroughThePacer) {
    PassingPacer pacer;
    VideoSendStream::Config send = SendConfig(1);
    send.packet_sender = &pacer;
    const LinkConfig lossy{.loss = 0.05};
    auto link = MakeLink(std::move(send), {ReceiveConfig()}, 160, 90, {}, lossy);
    pacer.link = link.get();
    link->StartSource();
    link->RunFor(TimeDelta::Seconds(2));
    const VideoSendStream::LayerStats sent = link->send->GetStats().layers[0];
    EXPECT_EQ(static_cast<uint64_t>(pacer.passed), sent.packets_sent + sent.packets_retransmitted);
    EXPECT_EQ(static_cast<uint64_t>(pacer.retransmitted), sent.packets_retransmitted);
    EXPECT_GT(pacer.retransmitted, 0);
    // Nothing went to the transport but through the pacer.
    EXPECT_EQ(link->to_b.sent_rtp.size(), static_cast<size_t>(pacer.passed));
    EXPECT_GT(link->receives[0]->GetStats().packets_recovered, 0u);
    for (size_t i = 1; i < link->to_b.rtp_options.size(); ++i) {
        EXPECT_EQ(link->to_b.rtp_options[i].packet_id, link->to_b.rtp_options[i - 1].packet_id + 1);
    }
}

// VP9 has no simulcast of its own: each layer has an encoder of its own, fed the input scaled
// to the layer's size, and each decodes on its own.
TEST(VideoSendStreamTest, LayersFromAnEncoderEachWhenTheCodecHasNoSimulcast) {
    auto link = MakeLink(SendConfig(2, SdpVideoFormat("VP9", {{"profile-id", "0"}}),
                                    kVp9PayloadType, kVp9RtxPayloadType),
                         {ReceiveConfig(0), ReceiveConfig(1)}, 320, 180);
    link->StartSource();
    link->RunFor(TimeDelta::Seconds(1));
    link->StopSource();
    link->RunFor(TimeDelta::Millis(200));
    const VideoSendStream::Stats stats = link->send->GetStats();
    for (int layer = 0; layer < 2; ++layer) {
        SCOPED_TRACE(layer);
        const int width = layer == 0 ? 160 : 320;
        EXPECT_EQ(stats.layers[layer].width, width);
        EXPECT_GT(stats.layers[layer].target_bitrate_bps, 0u);
        ASSERT_GE(stats.layers[layer].frames_encoded, 25u);
        EXPECT_EQ(link->sinks[layer]->frames.size(), stats.layers[layer].frames_encoded);
        for (const ReceivedFrame& frame : link->sinks[layer]->frames) {
            EXPECT_EQ(frame.width, width);
            EXPECT_GT(frame.psnr, 30);
        }
    }
}

// Pictures OpenH264 cannot take at their own size go at one it can, in the layers it can take:
// every picture sent decodes, none fails in the encoder.
TEST(VideoSendStreamTest, H264CarriesPicturesItCannotTakeAtASizeItCan) {
    struct SizeCase {
        int width, height;
        // Per SSRC of the three: the size decoded, or 0x0 for a layer left silent.
        std::vector<std::pair<int, int>> decoded;
    };
    const SizeCase cases[] = {
        {8, 8, {{16, 16}, {0, 0}, {0, 0}}},
        {16, 8, {{16, 16}, {0, 0}, {0, 0}}},
        {8192, 16, {{8192, 16}, {0, 0}, {0, 0}}},
        {24, 4096, {{24, 4096}, {0, 0}, {0, 0}}},
    };
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        std::vector<VideoReceiveStream::Config> receives;
        for (int layer = 0; layer < 3; ++layer) {
            receives.push_back(ReceiveConfig(layer));
            // Sides up to what a picture sent may have.
            receives.back().max_width = receives.back().max_height = 8192;
        }
        auto link = MakeLink(SendConfig(3, H264Format(), kH264PayloadType, kH264RtxPayloadType),
                             std::move(receives), c.width, c.height);
        link->StartSource();
        link->RunFor(TimeDelta::Millis(500));
        link->StopSource();
        link->RunFor(TimeDelta::Millis(200));
        const VideoSendStream::Stats stats = link->send->GetStats();
        EXPECT_EQ(stats.encoder_errors, 0u);
        for (size_t layer = 0; layer < 3; ++layer) {
            SCOPED_TRACE(layer);
            const auto [width, height] = c.decoded[layer];
            if (width == 0) {
                EXPECT_EQ(stats.layers[layer].packets_sent, 0u);
                continue;
            }
            ASSERT_GE(stats.layers[layer].frames_encoded, 10u);
            // One key frame to start with; none after it, as none was asked for.
            EXPECT_EQ(stats.layers[layer].key_frames_encoded, 1u);
            EXPECT_EQ(link->sinks[layer]->frames.size(), stats.layers[layer].frames_encoded);
            for (const ReceivedFrame& frame : link->sinks[layer]->frames) {
                ASSERT_EQ(frame.width, width);
                ASSERT_EQ(frame.height, height);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, VideoTransformerTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "H264" : "VP8"; });

// A frame the receive side's transformer keeps back leaves the pictures after it without their
// reference: they are not decoded, a key frame is asked for, and the stream goes on from it.
TEST(VideoReceiveStreamTest, FrameKeptBackByTheTransformerNeedsAKeyFrame) {
    auto link = MakeLink(SendConfig(1), {ReceiveConfig()});
    auto in = make_ref_counted<TrailerTransformer>(false, /*drop_at=*/10);
    auto out = make_ref_counted<TrailerTransformer>(true);
    link->send->SetFrameTransformer(kSsrcs[0], out);
    link->receives[0]->SetFrameTransformer(in);
    link->StartSource();
    link->RunFor(TimeDelta::Seconds(2));
    link->StopSource();
    link->RunFor(TimeDelta::Millis(200));
    const VideoReceiveStream::Stats stats = link->receives[0]->GetStats();
    EXPECT_EQ(stats.plis_sent, 1u);
    EXPECT_EQ(link->send->GetStats().layers[0].key_frames_encoded, 2u);
    EXPECT_EQ(stats.decode_errors, 0u);
    EXPECT_GT(stats.frames_dropped, 0u);
    // Everything up to the frame kept back, nothing until the key frame, all from then on.
    const std::vector<ReceivedFrame>& frames = link->sinks[0]->frames;
    ASSERT_GT(frames.size(), 40u);
    EXPECT_EQ(frames[9].index, 9);
    EXPECT_GT(frames[10].index, 11);
    for (size_t i = 11; i < frames.size(); ++i) EXPECT_EQ(frames[i].index, frames[i - 1].index + 1);
    EXPECT_EQ(frames.size() + stats.frames_dropped + 1, stats.frames_assembled);
}

// The receiver starts with nothing but delta frames (the key frame is lost with everything
// else for half a second) and the sender never hears it: it asks again every 300 ms (the
// round trip is short), no more often. Once the requests get through, the stream starts.
TEST(VideoReceiveStreamTest, AsksForAKeyFrameUntilOneComes) {
    const LinkConfig deaf{.loss = 1.0};
    auto link = MakeLink(SendConfig(1), {ReceiveConfig()}, 160, 90, deaf);
    link->filter = [&](const RtpPacketReceived&) {
        return link->network.Now() >= Timestamp::Millis(500);
    };
    link->StartSource();
    link->RunFor(TimeDelta::Millis(500));
    EXPECT_EQ(link->receives[0]->GetStats().plis_sent, 0u);
    link->RunFor(TimeDelta::Millis(2000));
    VideoReceiveStream::Stats stats = link->receives[0]->GetStats();
    EXPECT_TRUE(stats.waiting_for_key_frame);
    EXPECT_TRUE(link->sinks[0]->frames.empty());
    // The first at 300 ms of waiting (800 ms), then every 300 ms until 2500 ms.
    EXPECT_EQ(stats.plis_sent, 6u);
    link->network.b_to_a().SetConfig({});
    link->RunFor(TimeDelta::Millis(1000));
    stats = link->receives[0]->GetStats();
    EXPECT_FALSE(stats.waiting_for_key_frame);
    EXPECT_EQ(stats.plis_sent, 7u);
    EXPECT_EQ(link->send->GetStats().layers[0].key_frames_encoded, 2u);
    EXPECT_GT(link->sinks[0]->frames.size(), 20u);
}

// A round-trip estimate of seconds (a loaded machine's feedback can give one) does not hold the
// requests off for two of them: the picture would stay frozen that long after one lost request.
// They still come at most once per 300 ms, and at least once per second.
TEST(VideoReceiveStreamTest, AsksForAKeyFrameEverySecondHoweverLongTheRoundTrip) {
    const LinkConfig deaf{.loss = 1.0};
    auto link = MakeLink(SendConfig(1), {ReceiveConfig()}, 160, 90, deaf);
    link->receives[0]->SetRtt(TimeDelta::Seconds(10));
    link->filter = [&](const RtpPacketReceived&) {
        return link->network.Now() >= Timestamp::Millis(500);
    };
    link->StartSource();
    link->RunFor(TimeDelta::Millis(2700));
    VideoReceiveStream::Stats stats = link->receives[0]->GetStats();
    EXPECT_TRUE(stats.waiting_for_key_frame);
    // The first after a second of waiting (1500 ms), the next a second later.
    EXPECT_EQ(stats.plis_sent, 2u);
    link->network.b_to_a().SetConfig({});
    link->RunFor(TimeDelta::Millis(2000));
    stats = link->receives[0]->GetStats();
    EXPECT_FALSE(stats.waiting_for_key_frame);
    EXPECT_EQ(stats.plis_sent, 3u);
    EXPECT_GT(link->sinks[0]->frames.size(), 20u);
}

// Gaps that nothing will fill. Each case scripts how the receiver comes to wait on one; the
// stream must then ask for a key frame at once (and again while none comes) and go on from it,
// instead of holding every later packet until its buffer overflows, a minute of frozen picture
// at 30 packets a second.
struct UnfilledGapCase {
    const char* name;
    bool nack;
    // Runs the link to the gap, leaving it at 500 ms.
    std::function<void(VideoLink&)> script;
};

void PrintTo(const UnfilledGapCase& c, std::ostream* os) {
    *os << c.name;
}

class VideoReceiveStreamGapTest : public ::testing::TestWithParam<UnfilledGapCase> {};

TEST_P(VideoReceiveStreamGapTest, AsksForAKeyFrameAndGoesOn) {
    VideoReceiveStream::Config receive = ReceiveConfig();
    receive.nack = GetParam().nack;
    auto link = MakeLink(SendConfig(1), {receive});
    link->StartSource();
    GetParam().script(*link);
    ASSERT_EQ(link->network.Now(), Timestamp::Millis(500));
    link->RunFor(TimeDelta::Millis(300));
    VideoReceiveStream::Stats stats = link->receives[0]->GetStats();
    EXPECT_FALSE(stats.waiting_for_key_frame);
    EXPECT_GE(stats.plis_sent, 1u);
    EXPECT_GE(link->send->GetStats().layers[0].plis_received, 1u);
    // Going on from the key frame asked for: every picture of the next second, in order.
    const size_t shown = link->sinks[0]->frames.size();
    link->RunFor(TimeDelta::Seconds(1));
    stats = link->receives[0]->GetStats();
    const std::vector<ReceivedFrame>& frames = link->sinks[0]->frames;
    ASSERT_GE(frames.size(), shown + 29)
        << "PLIs " << stats.plis_sent << ", NACKs " << stats.nacks_sent << ", assembled "
        << stats.frames_assembled;
    for (size_t i = shown + 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i].index, frames[i - 1].index + 1);
    }
    EXPECT_EQ(stats.decode_errors, 0u);
    // Once going again, no more asking.
    EXPECT_LE(stats.plis_sent, 2u);
    EXPECT_GE(link->send->GetStats().layers[0].key_frames_encoded, 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Gaps, VideoReceiveStreamGapTest,
    ::testing::Values(
        // The receiver comes in after the first key frame and a few pictures (the stream was
        // not there yet); the sender then sends its first key frame again by RTX, as payload
        // padding while probing does. The receiver starts from that key frame, and the
        // pictures between it and the first it saw are ones it never missed: NACK asks for
        // none of them.
        UnfilledGapCase{"KeyFrameByRtxAfterLaterPictures", true,
                        [](VideoLink& link) {
                            link.filter = [&link](const RtpPacketReceived&) {
                                return link.network.Now() >= Timestamp::Millis(400);
                            };
                            link.RunFor(TimeDelta::Millis(450));
                            ASSERT_GT(link.receives[0]->GetStats().packets_received, 0);
                            const std::vector<RtpPacketReceived> sent = Parsed(link);
                            std::vector<uint16_t> key_frame;
                            for (const RtpPacketReceived& packet : sent) {
                                if (packet.Timestamp() == sent.front().Timestamp()) {
                                    key_frame.push_back(packet.SequenceNumber());
                                }
                            }
                            link.send->DeliverRtcp(Nack(kSsrcs[0], key_frame));
                            link.RunFor(TimeDelta::Millis(50));
                            // It showed that key frame.
                            ASSERT_GT(link.receives[0]->GetStats().packets_recovered, 0u);
                            ASSERT_FALSE(link.sinks[0]->frames.empty());
                            ASSERT_EQ(link.sinks[0]->frames[0].index, 0);
                        }},
        // Without NACK a packet lost stays lost.
        UnfilledGapCase{"PacketLostWithoutNack", false,
                        [](VideoLink& link) {
                            int media = 0;
                            link.filter = [media](const RtpPacketReceived& packet) mutable {
                                return packet.Ssrc() != kSsrcs[0] || ++media != 10;
                            };
                            link.RunFor(TimeDelta::Millis(500));
                        }},
        // The retransmissions are lost too: NACK asks three times and gives up.
        UnfilledGapCase{"PacketAndItsRetransmissionsLost", true,
                        [](VideoLink& link) {
                            int media = 0;
                            link.filter = [media](const RtpPacketReceived& packet) mutable {
                                return packet.Ssrc() == kSsrcs[0] && ++media != 10;
                            };
                            link.RunFor(TimeDelta::Millis(500));
                        }}),
    [](const auto& info) { return info.param.name; });

// A hole nothing fills while the requests are lost: they repeat every 300 ms (the round trip is
// short) until one gets through, and the stream goes on from the key frame.
TEST(VideoReceiveStreamTest, KeepsAskingForAKeyFrameWhileAHoleStaysOpen) {
    const LinkConfig deaf{.loss = 1.0};
    VideoReceiveStream::Config receive = ReceiveConfig();
    receive.nack = false;
    auto link = MakeLink(SendConfig(1), {receive}, 160, 90, deaf);
    int media = 0;
    link->filter = [&media](const RtpPacketReceived& packet) {
        return packet.Ssrc() != kSsrcs[0] || ++media != 10;
    };
    link->StartSource();
    link->RunFor(TimeDelta::Millis(2000));
    VideoReceiveStream::Stats stats = link->receives[0]->GetStats();
    const size_t shown = link->sinks[0]->frames.size();
    EXPECT_EQ(shown, 9u);
    EXPECT_FALSE(stats.waiting_for_key_frame);
    ASSERT_TRUE(stats.first_missing.has_value());
    EXPECT_GT(stats.packets_buffered, 40u);
    // The first request when the packet after the tenth shows the hole (at about 330 ms),
    // then one every 300 ms.
    EXPECT_EQ(stats.plis_sent, 6u);
    link->network.b_to_a().SetConfig({});
    link->RunFor(TimeDelta::Millis(1000));
    stats = link->receives[0]->GetStats();
    EXPECT_EQ(stats.plis_sent, 7u);
    EXPECT_EQ(stats.first_missing, std::nullopt);
    EXPECT_LE(stats.packets_buffered, 1u);
    EXPECT_GT(link->sinks[0]->frames.size(), shown + 20);
}

// Pictures above the limit are never decoded. A key frame would be as large: none is asked for.
TEST(VideoReceiveStreamTest, LeavesPicturesAboveTheSizeLimit) {
    VideoReceiveStream::Config receive = ReceiveConfig();
    receive.max_width = 120;
    auto link = MakeLink(SendConfig(1), {receive});
    link->StartSource();
    link->RunFor(TimeDelta::Seconds(1));
    const VideoReceiveStream::Stats stats = link->receives[0]->GetStats();
    EXPECT_TRUE(link->sinks[0]->frames.empty());
    EXPECT_EQ(stats.frames_decoded, 0u);
    EXPECT_GT(stats.frames_assembled, 25u);
    EXPECT_EQ(stats.frames_dropped, stats.frames_assembled);
    EXPECT_EQ(stats.plis_sent, 0u);
}

TEST(VideoReceiveStreamTest, RotationRenderTimeAndCaptureTime) {
    auto link = MakeLink(SendConfig(1), {ReceiveConfig()});
    link->StartSource(kVideoRotation_270);
    link->RunFor(TimeDelta::Seconds(3));
    const std::vector<ReceivedFrame>& frames = link->sinks[0]->frames;
    ASSERT_GT(frames.size(), 80u);
    std::optional<int64_t> ntp_offset;
    int with_ntp = 0;
    for (const ReceivedFrame& frame : frames) {
        EXPECT_EQ(frame.rotation, kVideoRotation_270);
        // On time: the render delay after capture (the link has no delay; the RTP clock counts
        // whole milliseconds), and delivered then (the test looks every millisecond).
        const int64_t capture_us = int64_t{frame.rtp_timestamp} / 90 * 1000;
        EXPECT_NEAR(frame.timestamp_us, capture_us + VideoReceiveStream::Config().render_delay.us(),
                    1000);
        EXPECT_GE(frame.delivered.us(), frame.timestamp_us);
        EXPECT_LT(frame.delivered.us(), frame.timestamp_us + 1000);
        // The capture time on the sender's NTP clock, once a sender report has said it.
        if (frame.ntp_time_ms == 0) {
            EXPECT_EQ(with_ntp, 0);
            continue;
        }
        ++with_ntp;
        const int64_t offset = frame.ntp_time_ms - capture_us / 1000;
        if (!ntp_offset) ntp_offset = offset;
        EXPECT_NEAR(offset, *ntp_offset, 1);
    }
    EXPECT_GT(with_ntp, 30);
}

TEST(VideoReceiveStreamTest, IgnoresWhatIsNotItsOwn) {
    auto link = MakeLink(SendConfig(1), {ReceiveConfig()});
    link->StartSource();
    link->RunFor(TimeDelta::Millis(200));
    RtpPacketReceived packet(&link->extensions);
    ASSERT_TRUE(packet.Parse(link->to_b.sent_rtp.back()));
    std::vector<uint8_t> bytes = link->to_b.sent_rtp.back();
    const auto deliver = [&](const std::vector<uint8_t>& b) {
        RtpPacketReceived parsed(&link->extensions, link->network.Now());
        ASSERT_TRUE(parsed.Parse(b.data(), b.size()));
        link->receives[0]->OnRtpPacket(parsed);
    };
    const uint64_t before = link->receives[0]->GetStats().packets_ignored;
    // Another SSRC; a payload type without a decoder; an RTX packet whose payload type has no
    // apt here; an RTX packet too short for its original sequence number.
    std::vector<uint8_t> other = bytes;
    other[11] ^= 0x55;
    deliver(other);
    std::vector<uint8_t> unknown = bytes;
    unknown[1] = static_cast<uint8_t>((unknown[1] & 0x80) | 120);
    deliver(unknown);
    std::vector<uint8_t> rtx = bytes;
    for (int i = 0; i < 4; ++i) rtx[8 + i] = static_cast<uint8_t>(kRtxSsrcs[0] >> (24 - 8 * i));
    deliver(rtx);
    rtx[1] = static_cast<uint8_t>((rtx[1] & 0x80) | kVp8RtxPayloadType);
    rtx.resize(packet.headers_size() + 1);
    deliver(rtx);
    EXPECT_EQ(link->receives[0]->GetStats().packets_ignored, before + 4);
}

TEST(VideoReceiveStreamTest, ASinkReplacedIsNotCalledAgain) {
    auto link = MakeLink(SendConfig(1), {ReceiveConfig()});
    link->StartSource();
    link->RunFor(TimeDelta::Millis(500));
    const size_t frames = link->sinks[0]->frames.size();
    EXPECT_GT(frames, 10u);
    FrameRecorder second(&link->sent, 160, 90);
    link->receives[0]->SetSink(&second);
    link->RunFor(TimeDelta::Millis(500));
    EXPECT_EQ(link->sinks[0]->frames.size(), frames);
    EXPECT_GT(second.frames.size(), 10u);
    const size_t seen = second.frames.size();
    link->receives[0]->SetSink(nullptr);
    link->RunFor(TimeDelta::Millis(200));
    EXPECT_EQ(second.frames.size(), seen);
    EXPECT_GT(link->receives[0]->GetStats().frames_decoded, frames + seen);
}

// A picture the decoder cannot read: the decoder's error asks for a key frame, the pictures
// until it are not decoded, and decoding goes on from it.
TEST(VideoReceiveStreamTest, DecoderErrorAsksForAKeyFrame) {
    auto link = MakeLink(SendConfig(1), {ReceiveConfig()});
    link->send->SetFrameTransformer(kSsrcs[0], make_ref_counted<TrailerTransformer>(true));
    link->receives[0]->SetFrameTransformer(
        make_ref_counted<TrailerTransformer>(false, /*drop_at=*/-1, /*cut_at=*/10));
    link->StartSource();
    link->RunFor(TimeDelta::Seconds(2));
    link->StopSource();
    link->RunFor(TimeDelta::Millis(200));
    const VideoReceiveStream::Stats stats = link->receives[0]->GetStats();
    EXPECT_EQ(stats.decode_errors, 1u);
    EXPECT_EQ(stats.plis_sent, 1u);
    EXPECT_EQ(link->send->GetStats().layers[0].key_frames_encoded, 2u);
    const std::vector<ReceivedFrame>& frames = link->sinks[0]->frames;
    ASSERT_GT(frames.size(), 40u);
    EXPECT_EQ(frames[9].index, 9);
    EXPECT_GT(frames[10].index, 10);
    for (size_t i = 11; i < frames.size(); ++i) EXPECT_EQ(frames[i].index, frames[i - 1].index + 1);
    EXPECT_EQ(stats.frames_decoded + stats.frames_dropped + stats.decode_errors,
              stats.frames_assembled);
}

// Receiver reports about the stream and transport-wide feedback go back; the sender measures
// the round trip from the reports.
TEST(VideoReceiveStreamTest, ReportsAndFeedbackGoBack) {
    VideoReceiveStream::Config receive = ReceiveConfig();
    receive.transport_cc = true;
    const LinkConfig way{.delay = TimeDelta::Millis(25)};
    auto link = MakeLink(SendConfig(1), {receive}, 160, 90, way, way);
    link->to_a.keep = true;
    link->StartSource();
    link->RunFor(TimeDelta::Seconds(4));
    int report_blocks = 0;
    int feedback = 0;
    for (const std::vector<uint8_t>& packet : link->to_a.sent_rtcp) {
        rtcp::ParseCompoundPacket(packet, [&](const rtcp::Packet& parsed) {
            if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&parsed)) {
                EXPECT_EQ(rr->sender_ssrc(), kReceiverSsrc);
                for (const rtcp::ReportBlock& block : rr->report_blocks()) {
                    if (block.source_ssrc() == kSsrcs[0]) ++report_blocks;
                }
            } else if (const auto* tcc = std::get_if<rtcp::TransportFeedback>(&parsed)) {
                EXPECT_EQ(tcc->media_ssrc(), kSsrcs[0]);
                ++feedback;
            }
        });
    }
    EXPECT_GE(report_blocks, 3);
    EXPECT_GE(feedback, 30);
    const std::optional<TimeDelta> rtt = link->send->GetStats().layers[0].rtt;
    ASSERT_TRUE(rtt.has_value());
    EXPECT_NEAR(rtt->ms(), 50, 2);
}

TEST(VideoReceiveStreamTest, CodecsFromANegotiatedList) {
    std::vector<Codec> codecs = {CreateVideoCodec(96, "VP8"),    CreateVideoRtxCodec(97, 96),
                                 CreateVideoCodec(H264Format()), CreateVideoRtxCodec(103, 102),
                                 CreateVideoCodec(98, "H265"),   CreateVideoRtxCodec(99, 98)};
    codecs[2].id = 102;
    VideoReceiveStream::Config config;
    VideoReceiveStream::SetCodecs(codecs, &DecoderFactory(), config);
    ASSERT_EQ(config.decoders.size(), 2u);
    EXPECT_EQ(config.decoders[0].payload_type, 96);
    EXPECT_EQ(config.decoders[1].payload_type, 102);
    EXPECT_TRUE(config.decoders[1].format.IsSameCodec(H264Format()));
    EXPECT_EQ(config.rtx_associated_payload_types, (std::map<int, int>{{97, 96}, {103, 102}}));
}

TEST(VideoSendStreamTest, CodecFromANegotiatedList) {
    // H.264 first as the channels order them, but a profile no encoder here makes; then VP8.
    std::vector<Codec> codecs = {CreateVideoCodec(100, "H264"),  CreateVideoRtxCodec(101, 100),
                                 CreateVideoCodec(96, "VP8"),    CreateVideoRtxCodec(97, 96),
                                 CreateVideoCodec(H264Format()), CreateVideoRtxCodec(103, 102)};
    codecs[0].SetParam("profile-level-id", "640c1f");
    codecs[0].SetParam("packetization-mode", "1");
    codecs[4].id = 102;
    VideoSendStream::Config config;
    ASSERT_TRUE(VideoSendStream::SetCodec(codecs, EncoderFactory(), config));
    EXPECT_EQ(config.format.name, "VP8");
    EXPECT_EQ(config.payload_type, 96);
    EXPECT_EQ(config.rtx_payload_type, 97);
    // Without an RTX codec for it, none.
    std::swap(codecs[2], codecs[4]);
    codecs.erase(codecs.begin() + 5);
    ASSERT_TRUE(VideoSendStream::SetCodec(codecs, EncoderFactory(), config));
    EXPECT_TRUE(config.format.IsSameCodec(H264Format()));
    EXPECT_EQ(config.payload_type, 102);
    EXPECT_EQ(config.rtx_payload_type, std::nullopt);
    EXPECT_FALSE(VideoSendStream::SetCodec({codecs[0]}, EncoderFactory(), config));
}

TEST(VideoReceiveStreamTest, WithoutItsSsrcTakesNothing) {
    VideoReceiveStream::Config receive = ReceiveConfig();
    receive.remote_ssrc = 0;
    auto link = MakeLink(SendConfig(1), {receive});
    link->receives[0]->OnRtpPacket([&] {
        RtpPacketReceived packet(&link->extensions);
        const uint8_t zero_ssrc[] = {0x80, 96, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0x10};
        EXPECT_TRUE(packet.Parse(zero_ssrc, sizeof(zero_ssrc)));
        return packet;
    }());
    link->StartSource();
    link->RunFor(TimeDelta::Millis(500));
    const VideoReceiveStream::Stats stats = link->receives[0]->GetStats();
    EXPECT_EQ(stats.packets_received, 0);
    EXPECT_GT(stats.packets_ignored, 0u);
    EXPECT_EQ(stats.plis_sent, 0u);
}

}  // namespace
}  // namespace webrtc::test
