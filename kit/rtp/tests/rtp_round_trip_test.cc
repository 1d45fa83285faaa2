// Real encoded sequences (the kit's VP8, VP9 and AV1 encoders; H.264 from the FFmpeg command line
// with libx264) through the packetizers at MTU 1200 and back through the frame assembler:
// shuffled and duplicated packets give the frames byte for byte, in order; a lost packet holds
// its frame back, the NACK generator asks for exactly that packet, and its RTX resend from the
// sender's history completes the frame.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <string>

#include "kit/base/environment.h"
#include "kit/base/fake_clock.h"
#include "kit/rtp/nack_generator.h"
#include "kit/rtp/rtp_format.h"
#include "kit/rtp/rtp_packet_history.h"
#include "kit/rtp/rtp_video_frame_assembler.h"
#include "kit/rtp/rtx.h"
#include "kit/video/h264_common.h"
#include "kit/video/video_error_codes.h"
#include "rtp_packetizer_test_util.h"
#include "encoded_sequence.h"

namespace webrtc {
namespace {

using test::Bytes;
using test::ToBytes;

constexpr int kWidth = 640;
constexpr int kHeight = 360;
constexpr int kFrames = 10;
constexpr int kSecondKeyFrame = 6;
constexpr size_t kMtu = 1200;
constexpr uint32_t kTicksPerFrame = 3000;
constexpr uint8_t kPayloadType = 96;
constexpr uint8_t kRtxPayloadType = 97;
constexpr uint32_t kSsrc = 0x11111111;
constexpr uint32_t kRtxSsrc = 0x22222222;
constexpr uint16_t kFirstSeq = 65530;  // the numbers wrap within the sequence

// libx264 through the FFmpeg command line, one access unit (led by its delimiter) a frame.
std::vector<test::EncodedFrame> EncodeH264WithFfmpeg() {
    const std::string command =
        std::string(SONORIX_FFMPEG) +
        " -hide_banner -loglevel error -f lavfi -i testsrc=size=640x360:rate=30 -frames:v 10"
        " -c:v libx264 -preset ultrafast -tune zerolatency -b:v 600k"
        " -x264-params keyint=6:slices=3:aud=1 -f h264 -";
    FILE* pipe = popen(command.c_str(), "r");
    EXPECT_NE(pipe, nullptr);
    if (!pipe) return {};
    Bytes stream;
    uint8_t chunk[65536];
    for (size_t n; (n = fread(chunk, 1, sizeof(chunk), pipe)) > 0;) stream.insert(stream.end(), chunk, chunk + n);
    EXPECT_EQ(pclose(pipe), 0);
    std::vector<size_t> starts;
    bool key = false;
    std::vector<bool> keys;
    for (const auto& nalu : H264::FindNaluIndices(stream)) {
        const uint8_t type = H264::ParseNaluType(stream[nalu.payload_start_offset]);
        if (type == H264::kAud) {
            if (!starts.empty()) keys.push_back(key);
            starts.push_back(nalu.start_offset);
            key = false;
        }
        key |= type == H264::kIdr;
    }
    keys.push_back(key);
    starts.push_back(stream.size());
    std::vector<test::EncodedFrame> frames;
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        test::EncodedFrame frame;
        frame.image.SetEncodedData(EncodedImageBuffer::Create(stream.data() + starts[i], starts[i + 1] - starts[i]));
        frame.image.set_size(starts[i + 1] - starts[i]);
        frame.image.SetRtpTimestamp(static_cast<uint32_t>(i) * kTicksPerFrame);
        frame.image._frameType = keys[i] ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
        frame.image._encodedWidth = kWidth;
        frame.image._encodedHeight = kHeight;
        frame.info.codecType = kVideoCodecH264;
        frame.info.codecSpecific.H264 = CodecSpecificInfoH264();
        frames.push_back(std::move(frame));
    }
    return frames;
}

// What the receiver must rebuild: the frame as sent, in the form the format gives back.
Bytes Expected(VideoCodecType type, const Bytes& frame) {
    Bytes out;
    if (type == kVideoCodecH264) {
        for (const auto& nalu : H264::FindNaluIndices(frame)) {
            out.insert(out.end(), {0, 0, 0, 1});
            out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(nalu.payload_start_offset),
                       frame.begin() + static_cast<std::ptrdiff_t>(nalu.payload_start_offset + nalu.payload_size));
        }
        return out;
    }
    if (type == kVideoCodecAV1) {
        // Temporal delimiters (type 2, two bytes with their size field) stay behind.
        for (size_t at = 0; at < frame.size();) {
            const uint8_t header = frame[at];
            size_t size = 0, shift = 0, pos = at + 1 + ((header & 0x04) ? 1 : 0);
            for (uint8_t byte = 0x80; byte & 0x80; shift += 7) size |= size_t{(byte = frame[pos++]) & 0x7fu} << shift;
            const size_t end = pos + size;
            if (((header >> 3) & 0x0f) != 2) out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(at), frame.begin() + static_cast<std::ptrdiff_t>(end));
            at = end;
        }
        return out;
    }
    return frame;
}

// Each sequence is encoded once for all the tests that use it.
const std::vector<test::EncodedFrame>& Encoded(VideoCodecType type) {
    static std::map<VideoCodecType, std::vector<test::EncodedFrame>> sequences;
    auto it = sequences.find(type);
    if (it == sequences.end()) {
        it = sequences
                 .emplace(type, type == kVideoCodecH264
                                    ? EncodeH264WithFfmpeg()
                                    : test::EncodeMovingPicture(type, kWidth, kHeight, kFrames, 600,
                                                                {kSecondKeyFrame}))
                 .first;
    }
    return it->second;
}

struct Sender {
    explicit Sender(VideoCodecType type) : type(type) {}

    // Packetizes every frame at MTU 1200 into numbered packets, each kept in the history.
    void Send(const std::vector<test::EncodedFrame>& frames, FakeClock& clock) {
        RtpVideoHeaderBuilder headers(0x7ffe);
        uint16_t seq = kFirstSeq;
        for (size_t f = 0; f < frames.size(); ++f) {
            const RTPVideoHeader header = headers.Build(frames[f].image, frames[f].info);
            PayloadSizeLimits limits;
            limits.max_payload_len = kMtu - RtpPacketToSend::kFixedHeaderSize;
            const Bytes bytes = frames[f].bytes();
            auto packetizer = RtpPacketizer::Create(type, bytes, limits, header);
            ASSERT_NE(packetizer, nullptr);
            while (packetizer->NumPackets() > 0) {
                RtpPacketToSend packet(nullptr, kMtu);
                packet.SetPayloadType(kPayloadType);
                packet.SetSequenceNumber(seq++);
                packet.SetTimestamp(frames[f].image.RtpTimestamp());
                packet.SetSsrc(kSsrc);
                ASSERT_TRUE(packetizer->NextPacket(&packet));
                ASSERT_LE(packet.size(), kMtu);
                history.PutRtpPacket(packet, Timestamp::Micros(clock.TimeNanos() / 1000));
                packets.push_back(test::Parsed(packet));
                frame_of_packet.push_back(f);
                key.push_back(frames[f].image.IsKey());
            }
            clock.AdvanceTime(TimeDelta::Millis(33));
        }
    }

    VideoCodecType type;
    std::vector<RtpPacket> packets;
    std::vector<size_t> frame_of_packet;
    std::vector<bool> key;
    RtpPacketHistory history;
};

struct RoundTripCase {
    const char* name;
    VideoCodecType type;
};

class RtpRoundTripTest : public ::testing::TestWithParam<RoundTripCase> {
protected:
    void SetUp() override {
        frames_ = Encoded(GetParam().type);
        ASSERT_EQ(frames_.size(), static_cast<size_t>(kFrames));
        for (size_t i = 0; i < frames_.size(); ++i) {
            expected_.push_back(Expected(GetParam().type, frames_[i].bytes()));
        }
        ASSERT_TRUE(frames_[0].image.IsKey());
        ASSERT_TRUE(frames_[kSecondKeyFrame].image.IsKey());
        ASSERT_FALSE(frames_[kSecondKeyFrame - 1].image.IsKey());
        sender_.Send(frames_, clock_);
        ASSERT_GT(sender_.packets.size(), frames_.size()) << "key frames span packets";
    }

    void ExpectFrame(const RtpVideoFrameAssembler::AssembledFrame& frame, size_t index) {
        EXPECT_EQ(ToBytes({frame.image.data(), frame.image.size()}), expected_[index]) << "frame " << index;
        EXPECT_EQ(frame.image.RtpTimestamp(), frames_[index].image.RtpTimestamp());
        EXPECT_EQ(frame.image.IsKey(), frames_[index].image.IsKey()) << "frame " << index;
        if (frame.image.IsKey()) {
            EXPECT_EQ(frame.image._encodedWidth, static_cast<uint32_t>(kWidth));
            EXPECT_EQ(frame.image._encodedHeight, static_cast<uint32_t>(kHeight));
        }
    }

    FakeClock clock_;
    std::vector<test::EncodedFrame> frames_;
    std::vector<Bytes> expected_;
    Sender sender_{GetParam().type};
};

class DecodeCounter : public DecodedImageCallback {
public:
    int32_t Decoded(VideoFrame& frame) override {
        ++count;
        EXPECT_EQ(frame.width(), kWidth);
        return 0;
    }
    int count = 0;
};

TEST_P(RtpRoundTripTest, ShuffledAndDuplicatedPacketsGiveTheFramesInOrder) {
    // Each packet arrives up to four places from where it was sent (a frame's worth here), and
    // some twice, one of them long after. (Reordering deeper than the distance between key
    // frames would have the buffer move on to the later key frame: that is tested with the
    // buffer itself.)
    std::mt19937 random(7);
    std::vector<std::pair<double, size_t>> arrivals;
    for (size_t i = 0; i < sender_.packets.size(); ++i) {
        arrivals.emplace_back(static_cast<double>(i) + std::uniform_real_distribution<>(0, 4)(random), i);
    }
    for (int i = 0; i < 15; ++i) {
        const size_t copy = random() % sender_.packets.size();
        arrivals.emplace_back(static_cast<double>(copy) + std::uniform_real_distribution<>(0, 40)(random), copy);
    }
    std::sort(arrivals.begin(), arrivals.end());

    RtpVideoFrameAssembler assembler(GetParam().type);
    std::vector<RtpVideoFrameAssembler::AssembledFrame> frames;
    for (const auto& [when, i] : arrivals) {
        auto result = assembler.InsertPacket(sender_.packets[i]);
        EXPECT_FALSE(result.key_frame_needed);
        for (auto& frame : result.frames) frames.push_back(std::move(frame));
    }
    ASSERT_EQ(frames.size(), frames_.size());
    for (size_t i = 0; i < frames.size(); ++i) ExpectFrame(frames[i], i);

    // And they decode (the kit has no H.264 decoder of its own).
    const Environment env = CreateEnvironment();
    auto decoder = test::CreateTestVideoDecoder(GetParam().type, env);
    if (!decoder) return;
    DecodeCounter decoded;
    decoder->RegisterDecodeCompleteCallback(&decoded);
    ASSERT_TRUE(decoder->Configure(VideoDecoder::Settings()));
    for (size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(decoder->Decode(frames[i].image, 0), WEBRTC_VIDEO_CODEC_OK) << "frame " << i;
    }
    EXPECT_EQ(decoded.count, kFrames);
}

TEST_P(RtpRoundTripTest, ALostPacketIsNackedAndItsRtxResendCompletesTheFrame) {
    // A packet in the middle of the first delta frame with more than one before the second key
    // frame, else of frame 2.
    size_t lost_frame = 2;
    for (size_t f = 1; f < kSecondKeyFrame; ++f) {
        if (std::count(sender_.frame_of_packet.begin(), sender_.frame_of_packet.end(), f) > 1) {
            lost_frame = f;
            break;
        }
    }
    const auto first = std::find(sender_.frame_of_packet.begin(), sender_.frame_of_packet.end(), lost_frame);
    const auto count = std::count(sender_.frame_of_packet.begin(), sender_.frame_of_packet.end(), lost_frame);
    const size_t lost = static_cast<size_t>(first - sender_.frame_of_packet.begin()) + static_cast<size_t>(count) / 2;
    const uint16_t lost_seq = sender_.packets[lost].SequenceNumber();
    const size_t key_frame_start = static_cast<size_t>(
        std::find(sender_.frame_of_packet.begin(), sender_.frame_of_packet.end(), kSecondKeyFrame) -
        sender_.frame_of_packet.begin());

    RtpVideoFrameAssembler assembler(GetParam().type);
    NackGenerator nack;
    std::vector<RtpVideoFrameAssembler::AssembledFrame> frames;
    std::vector<uint16_t> asked;
    const auto now = [&] { return Timestamp::Micros(clock_.TimeNanos() / 1000); };
    const auto deliver = [&](const RtpPacket& packet, bool key, bool recovered) {
        clock_.AdvanceTime(TimeDelta::Millis(2));
        auto result = assembler.InsertPacket(packet);
        EXPECT_FALSE(result.key_frame_needed);
        for (auto& frame : result.frames) frames.push_back(std::move(frame));
        const auto nacked = nack.OnReceivedPacket(packet.SequenceNumber(), key, recovered, now());
        EXPECT_FALSE(nacked.request_key_frame);
        asked.insert(asked.end(), nacked.nack_list.begin(), nacked.nack_list.end());
    };
    // Everything up to the next key frame, but the lost packet.
    for (size_t i = 0; i < key_frame_start; ++i) {
        if (i != lost) deliver(sender_.packets[i], sender_.key[i], false);
    }
    EXPECT_EQ(asked, std::vector<uint16_t>{lost_seq});
    // The frame is held back, and the frames after it.
    ASSERT_EQ(frames.size(), lost_frame);
    EXPECT_EQ(nack.missing_count(), 1u);

    // The sender answers from its history with an RTX packet; the receiver unwraps it.
    RtxSender rtx_sender(kRtxSsrc, {{kPayloadType, kRtxPayloadType}}, 1000);
    const RtpPacketToSend* original = sender_.history.GetPacketForRetransmission(lost_seq, now());
    ASSERT_NE(original, nullptr);
    const auto rtx = rtx_sender.Wrap(*original);
    ASSERT_TRUE(rtx);
    RtpPacketReceived received;
    ASSERT_TRUE(received.Parse(rtx->data()));
    const auto restored = RtxReceiver(kSsrc, {{kRtxPayloadType, kPayloadType}}).Unwrap(received);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->SequenceNumber(), lost_seq);
    deliver(*restored, sender_.key[lost], true);
    EXPECT_EQ(nack.missing_count(), 0u);
    EXPECT_EQ(frames.size(), static_cast<size_t>(kSecondKeyFrame))
        << "the frame and the delta frames held behind it";

    for (size_t i = key_frame_start; i < sender_.packets.size(); ++i) {
        deliver(sender_.packets[i], sender_.key[i], false);
    }
    EXPECT_EQ(asked, std::vector<uint16_t>{lost_seq});
    ASSERT_EQ(frames.size(), frames_.size());
    for (size_t i = 0; i < frames.size(); ++i) ExpectFrame(frames[i], i);
}

INSTANTIATE_TEST_SUITE_P(Codecs, RtpRoundTripTest,
                         ::testing::Values(RoundTripCase{"VP8", kVideoCodecVP8},
                                           RoundTripCase{"VP9", kVideoCodecVP9},
                                           RoundTripCase{"AV1", kVideoCodecAV1},
                                           RoundTripCase{"H264", kVideoCodecH264}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace webrtc
