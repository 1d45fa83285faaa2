// The frame transformer with real encoded media: H.264 from libx264 and VP8 from libvpx (files
// made by fixtures/make_fixtures.py) through encryption, the kit's RTP packetizers and
// depacketizers and decryption; Opus through the kit's audio send and receive streams.
#include <wrtc/interfaces/media/frame_transformer.hpp>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "kit/audio/testing/tone.h"
#include "kit/call/tests/audio_stream_test_support.h"
#include "kit/rtp/rtp_format.h"
#include "kit/rtp/rtp_packet_to_send.h"
#include "kit/rtp/video_rtp_depacketizer.h"
#include "kit/video/h264_common.h"
#include "transformer_test_support.hpp"

namespace wrtc::interfaces::media {
namespace {

using test::Bytes;
using test::kH264;
using test::kKinds;
using test::kOpus;
using test::kVp8;
using test::FakeFrame;
using test::RecordingCallback;
using test::XorEncryptor;

constexpr int64_t kSenderId = 5;


Bytes ReadFixture(const std::string& name) {
    const std::string path = std::string(SONORIX_MEDIA_FIXTURES) + "/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Access units of an Annex B stream, each starting at its delimiter.
std::vector<Bytes> AccessUnits(const Bytes& stream) {
    std::vector<size_t> starts;
    for (const auto& unit : webrtc::H264::FindNaluIndices(stream)) {
        if (webrtc::H264::ParseNaluType(stream[unit.payload_start_offset]) == webrtc::H264::kAud) {
            starts.push_back(unit.start_offset);
        }
    }
    starts.push_back(stream.size());
    std::vector<Bytes> units;
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        units.emplace_back(stream.begin() + static_cast<ptrdiff_t>(starts[i]),
                           stream.begin() + static_cast<ptrdiff_t>(starts[i + 1]));
    }
    return units;
}

// The frames of an IVF file: a 32-byte file header, then per frame a 12-byte header whose first
// four bytes give the frame's size.
std::vector<Bytes> IvfFrames(const Bytes& file) {
    std::vector<Bytes> frames;
    for (size_t at = 32; at + 12 <= file.size();) {
        const size_t size = file[at] | file[at + 1] << 8 | file[at + 2] << 16 | file[at + 3] << 24;
        if (at + 12 + size > file.size()) break;
        frames.emplace_back(file.begin() + static_cast<ptrdiff_t>(at + 12),
                            file.begin() + static_cast<ptrdiff_t>(at + 12 + size));
        at += 12 + size;
    }
    return frames;
}

// Every payload of the frame's RTP packets, depacketized and joined again.
Bytes OverRtp(webrtc::VideoCodecType codec, const Bytes& frame,
              const webrtc::RTPVideoHeader& header, webrtc::RTPVideoHeader* first = nullptr) {
    auto packetizer =
        webrtc::RtpPacketizer::Create(codec, frame, webrtc::PayloadSizeLimits(), header);
    EXPECT_NE(packetizer, nullptr);
    if (!packetizer) return {};
    const auto depacketizer = webrtc::CreateVideoRtpDepacketizer(codec);
    Bytes joined;
    for (bool isFirst = true;; isFirst = false) {
        webrtc::RtpPacketToSend packet(nullptr);
        if (!packetizer->NextPacket(&packet)) break;
        auto parsed = depacketizer->Parse(webrtc::CopyOnWriteBuffer(packet.payload()));
        EXPECT_TRUE(parsed.has_value());
        if (!parsed) return {};
        if (isFirst && first) *first = parsed->video_header;
        const auto payload = parsed->video_payload.view();
        joined.insert(joined.end(), payload.begin(), payload.end());
    }
    return joined;
}

struct Pair {
    Pair()
        : outgoing(webrtc::make_ref_counted<FrameTransformer>(true, &encryptor, 0, kKinds, nullptr,
                                                              nullptr)),
          incoming(webrtc::make_ref_counted<FrameTransformer>(false, &encryptor, kSenderId, kKinds,
                                                              nullptr, nullptr)),
          sent(webrtc::make_ref_counted<RecordingCallback>()),
          received(webrtc::make_ref_counted<RecordingCallback>()) {
        outgoing->RegisterTransformedFrameCallback(sent);
        incoming->RegisterTransformedFrameCallback(received);
    }
    XorEncryptor encryptor;
    webrtc::scoped_refptr<FrameTransformer> outgoing;
    webrtc::scoped_refptr<FrameTransformer> incoming;
    webrtc::scoped_refptr<RecordingCallback> sent;
    webrtc::scoped_refptr<RecordingCallback> received;
};

TEST(FrameTransformerMediaTest, H264FramesCrossEncryptionAndRtpByteForByte) {
    const std::vector<Bytes> units = AccessUnits(ReadFixture("slices.h264"));
    ASSERT_EQ(units.size(), 5u);
    Pair pair;
    for (size_t i = 0; i < units.size(); ++i) {
        SCOPED_TRACE("access unit " + std::to_string(i));
        const Bytes& unit = units[i];
        // What should be encrypted: the same NAL units, each behind a four-byte start code.
        const auto nalus = webrtc::H264::FindNaluIndices(unit);
        Bytes plaintext;
        size_t firstSlice = 0;
        for (const auto& nalu : nalus) {
            const uint8_t type = unit[nalu.payload_start_offset] & 0x1F;
            if (firstSlice == 0 && (type == 1 || type == 5)) firstSlice = plaintext.size() + 4;
            plaintext.insert(plaintext.end(), {0, 0, 0, 1});
            plaintext.insert(plaintext.end(), unit.begin() + nalu.payload_start_offset,
                             unit.begin() + nalu.payload_start_offset + nalu.payload_size);
        }
        ASSERT_GT(firstSlice, 0u);

        pair.outgoing->Transform(std::make_unique<FakeFrame>(unit, kH264, 1));
        ASSERT_EQ(pair.sent->frames.size(), i + 1);
        const Bytes& encrypted = pair.sent->frames.back();
        const XorEncryptor::EncryptCall& call = pair.encryptor.encryptCalls.back();
        EXPECT_EQ(call.frame, plaintext);
        // Readable: every unit up to the first slice, and that slice's header up to its
        // pic_parameter_set_id. FFmpeg's header trace of the stream ends that field at bit 17 of
        // the IDR slice (9 bits after the NAL header: 2 + 2 bytes) and at bit 15 of the P
        // slices (7 bits: 2 + 1 bytes).
        EXPECT_EQ(call.prefix, firstSlice + (i == 0 ? 4 : 3));
        ASSERT_GE(encrypted.size(), call.prefix);
        EXPECT_TRUE(
            std::equal(plaintext.begin(), plaintext.begin() + call.prefix, encrypted.begin()));
        // The second slice's start code is gone from view: a start-code search finds the units
        // up to the first slice and nothing after it.
        const auto found = webrtc::H264::FindNaluIndices(encrypted);
        ASSERT_FALSE(found.empty());
        EXPECT_EQ(found.back().payload_start_offset, firstSlice);
        EXPECT_EQ(found.size(), webrtc::H264::FindNaluIndices(
                                    std::span<const uint8_t>(plaintext).first(firstSlice + 1))
                                    .size());

        const Bytes arrived = OverRtp(webrtc::kVideoCodecH264, encrypted, webrtc::RTPVideoHeader());
        EXPECT_EQ(arrived, encrypted);
        pair.incoming->Transform(std::make_unique<FakeFrame>(arrived, kH264, 1));
        ASSERT_EQ(pair.received->frames.size(), i + 1);
        EXPECT_EQ(pair.received->frames.back(), plaintext);
    }
    EXPECT_EQ(pair.encryptor.decryptSenders, std::vector<int64_t>(units.size(), kSenderId));
}

TEST(FrameTransformerMediaTest, Vp8FramesCrossEncryptionAndRtpByteForByte) {
    const std::vector<Bytes> frames = IvfFrames(ReadFixture("frames.ivf"));
    ASSERT_EQ(frames.size(), 5u);
    Pair pair;
    for (size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const bool key = (frames[i][0] & 0x01) == 0;
        EXPECT_EQ(key, i % 3 == 0);
        pair.outgoing->Transform(std::make_unique<FakeFrame>(frames[i], kVp8, 1));
        ASSERT_EQ(pair.sent->frames.size(), i + 1);
        EXPECT_EQ(pair.encryptor.encryptCalls.back().prefix, key ? 10u : 1u);

        webrtc::RTPVideoHeader header;
        webrtc::RTPVideoHeaderVP8 vp8;
        vp8.picture_id = static_cast<int16_t>(i);
        header.video_type_header = vp8;
        webrtc::RTPVideoHeader first;
        const Bytes arrived =
            OverRtp(webrtc::kVideoCodecVP8, pair.sent->frames.back(), header, &first);
        EXPECT_EQ(arrived, pair.sent->frames.back());
        // The key frame's size is still readable to the receiver before decryption.
        EXPECT_EQ(first.frame_type, key ? webrtc::VideoFrameType::kVideoFrameKey
                                        : webrtc::VideoFrameType::kVideoFrameDelta);
        if (key) {
            EXPECT_EQ(first.width, 96);
            EXPECT_EQ(first.height, 64);
        }
        pair.incoming->Transform(std::make_unique<FakeFrame>(arrived, kVp8, 1));
        ASSERT_EQ(pair.received->frames.size(), i + 1);
        EXPECT_EQ(pair.received->frames.back(), frames[i]);
    }
}

// A tone through the kit's audio send stream, encrypted with its level behind each Opus frame,
// across the simulated network and decrypted in the receive stream: the tone plays, the
// receiver learns the sender's level, and nothing on the wire is plain Opus.
TEST(FrameTransformerMediaTest, OpusFramesCrossTheKitsAudioStreams) {
    using namespace webrtc;
    XorEncryptor encryptor;
    std::vector<std::pair<uint8_t, bool>> observed;
    std::mutex observedMutex;
    AudioSendStream::Config sendConfig;
    sendConfig.codec = {.num_channels = 1, .frame_size_ms = 60, .fec = true};
    sendConfig.frame_transformer = make_ref_counted<FrameTransformer>(
        true, &encryptor, 0, kKinds, [] { return std::pair<uint8_t, bool>(42, true); }, nullptr);
    AudioReceiveStream::Config receiveConfig;
    receiveConfig.jitter_buffer_min_delay_ms = 50;
    receiveConfig.frame_transformer = make_ref_counted<FrameTransformer>(
        false, &encryptor, kSenderId, kKinds, nullptr, [&](uint8_t level, bool voice) {
            std::lock_guard<std::mutex> lock(observedMutex);
            observed.emplace_back(level, voice);
        });
    webrtc::test::AudioLink link({.delay = TimeDelta::Millis(20)}, {.delay = TimeDelta::Millis(20)},
                                 7, sendConfig, receiveConfig);
    link.send->Start();
    webrtc::test::SineGenerator tone(440, 48000);
    link.network.AddPeriodic(TimeDelta::Millis(10), [&] {
        auto frame = std::make_unique<AudioFrame>();
        const auto pcm = tone.Next(480);
        frame->UpdateFrame(0, pcm.data(), 480, 48000, 1);
        link.send->SendAudioData(std::move(frame));
    });
    link.network.AddPeriodic(TimeDelta::Millis(10), [&] { link.Pull(); });
    link.network.RunFor(TimeDelta::Seconds(2));

    ASSERT_GT(link.to_b.sent_rtp.size(), 20u);
    EXPECT_EQ(encryptor.encryptCalls.size(), link.to_b.sent_rtp.size());
    for (size_t i = 0; i < link.to_b.sent_rtp.size(); ++i) {
        const XorEncryptor::EncryptCall& call = encryptor.encryptCalls[i];
        EXPECT_EQ(call.prefix, 0u);
        ASSERT_GE(call.frame.size(), 3u);
        EXPECT_EQ(call.frame[call.frame.size() - 2], 0x01);
        EXPECT_EQ(call.frame.back(), 0x80 | 42);
        // The RTP payload is the encryptor's output: the Opus frame and its suffix hidden,
        // followed by the nonce and the prefix size 0.
        RtpPacketReceived packet(&link.extensions);
        ASSERT_TRUE(packet.Parse(link.to_b.sent_rtp[i].data(), link.to_b.sent_rtp[i].size()));
        const auto payload = packet.payload();
        ASSERT_EQ(payload.size(), call.frame.size() + 8);
        EXPECT_FALSE(std::equal(call.frame.begin(), call.frame.end() - 2, payload.begin()));
        EXPECT_TRUE(
            std::all_of(payload.end() - 4, payload.end(), [](uint8_t b) { return b == 0; }));
    }
    {
        std::lock_guard<std::mutex> lock(observedMutex);
        ASSERT_GT(observed.size(), 20u);
        for (const auto& level : observed) EXPECT_EQ(level, (std::pair<uint8_t, bool>(42, true)));
    }
    const std::span<const int16_t> played(link.sink.samples);
    ASSERT_GE(played.size(), 48000u);
    EXPECT_NEAR(webrtc::test::DominantFrequency(played.last(48000), 48000, 100, 2000), 440, 2);
    EXPECT_EQ(link.receive->GetStats().packets_lost, 0);
}

}  // namespace
}  // namespace wrtc::interfaces::media
