#include "kit/rtp/packet_buffer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "kit/rtp/rtp_format_vp8.h"
#include "kit/rtp/rtp_video_frame_assembler.h"
#include "rtp_packetizer_test_util.h"

namespace webrtc {
namespace {

using test::Bytes;
using test::ToBytes;

// A packet of frame `frame` (its timestamp), with the frame's start flagged or not.
struct Spec {
    uint16_t seq;
    uint32_t timestamp;
    bool first = false;
    bool last = false;
    bool key = false;
};

std::unique_ptr<PacketBuffer::Packet> Make(const Spec& spec, bool flag_first = true) {
    auto packet = std::make_unique<PacketBuffer::Packet>();
    packet->seq_num = spec.seq;
    packet->timestamp = spec.timestamp;
    packet->marker = spec.last;
    packet->video_header.is_first_packet_in_frame = flag_first && spec.first;
    packet->video_header.frame_type =
        spec.key ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta;
    const uint8_t byte = static_cast<uint8_t>(spec.seq);
    packet->video_payload = CopyOnWriteBuffer(Bytes{byte, byte, byte});
    return packet;
}

// Frames of `sizes[i]` packets from `first_seq`, frame 0 a key frame.
std::vector<Spec> Stream(uint16_t first_seq, std::vector<int> sizes, std::vector<bool> keys = {}) {
    std::vector<Spec> specs;
    uint16_t seq = first_seq;
    for (size_t f = 0; f < sizes.size(); ++f) {
        const bool key = keys.empty() ? f == 0 : keys[f];
        for (int p = 0; p < sizes[f]; ++p) {
            specs.push_back({seq++, static_cast<uint32_t>(1000 + 3000 * f), p == 0, p + 1 == sizes[f], key});
        }
    }
    return specs;
}

// The first sequence number of each frame handed out.
std::vector<uint16_t> Starts(const std::vector<PacketBuffer::Frame>& frames) {
    std::vector<uint16_t> starts;
    for (const auto& frame : frames) starts.push_back(frame.packets.front()->seq_num);
    return starts;
}

struct Collector {
    PacketBuffer buffer;
    std::vector<PacketBuffer::Frame> frames;
    bool cleared = false;
    explicit Collector(size_t max_packets = PacketBuffer::kDefaultMaxPackets,
                       size_t max_bytes = PacketBuffer::kDefaultMaxBytes)
        : buffer(max_packets, max_bytes) {}
    void Insert(const Spec& spec, bool flag_first = true) {
        auto result = buffer.InsertPacket(Make(spec, flag_first));
        cleared |= result.buffer_cleared;
        for (auto& frame : result.frames) frames.push_back(std::move(frame));
    }
};

TEST(PacketBufferTest, ShuffledAndDuplicatedPacketsComeOutAsFramesInOrder) {
    const std::vector<Spec> stream = Stream(65520, {5, 1, 3, 7, 2, 1, 4});  // wraps at 65535
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::vector<Spec> shuffled = stream;
        std::mt19937 random(seed);
        for (int i = 0; i < 6; ++i) shuffled.push_back(stream[random() % stream.size()]);
        std::shuffle(shuffled.begin(), shuffled.end(), random);
        Collector collector;
        for (const Spec& spec : shuffled) collector.Insert(spec);
        ASSERT_EQ(Starts(collector.frames),
                  (std::vector<uint16_t>{65520, 65525, 65526, 65529, 0, 2, 3}))
            << "seed " << seed;
        size_t index = 0;
        for (const auto& frame : collector.frames) {
            for (const auto& packet : frame.packets) {
                EXPECT_EQ(packet->seq_num, stream[index++].seq);
                EXPECT_EQ(packet->video_payload.size(), 3u);
            }
        }
        EXPECT_EQ(index, stream.size());
        EXPECT_EQ(collector.buffer.size(), 0u);
        EXPECT_EQ(collector.buffer.bytes(), 0u);
        EXPECT_FALSE(collector.cleared);
    }
}

TEST(PacketBufferTest, AMissingPacketHoldsBackLaterFramesUntilItArrives) {
    const auto stream = Stream(100, {3, 2, 2});  // key 100-102, delta 103-104, delta 105-106
    Collector collector;
    for (const Spec& spec : stream) {
        if (spec.seq != 103) collector.Insert(spec);
    }
    EXPECT_EQ(Starts(collector.frames), std::vector<uint16_t>{100});
    EXPECT_FALSE(collector.buffer.WaitingForKeyFrame());
    collector.Insert(stream[3]);
    EXPECT_EQ(Starts(collector.frames), (std::vector<uint16_t>{100, 103, 105}));
}

TEST(PacketBufferTest, FirstMissingIsThePacketTheNextFrameWaitsFor) {
    const auto stream = Stream(100, {3, 2, 2});  // key 100-102, delta 103-104, delta 105-106
    Collector collector;
    EXPECT_EQ(collector.buffer.FirstMissing(), std::nullopt);
    // Waiting for a key frame: the first hole among what is held.
    collector.Insert(stream[3]);
    collector.Insert(stream[5]);
    EXPECT_EQ(collector.buffer.FirstMissing(), 104);
    for (int i = 0; i < 3; ++i) collector.Insert(stream[i]);
    EXPECT_EQ(Starts(collector.frames), std::vector<uint16_t>{100});
    EXPECT_EQ(collector.buffer.FirstMissing(), 104);
    collector.Insert(stream[4]);
    // The last frame's end is only not here yet: nothing after it is held.
    EXPECT_EQ(Starts(collector.frames), (std::vector<uint16_t>{100, 103}));
    EXPECT_EQ(collector.buffer.FirstMissing(), std::nullopt);

    // A whole key frame older than the frames held (a copy that came late) starts the stream,
    // which then waits for the packet after it.
    Collector late;
    for (const Spec& spec : Stream(110, {1, 1}, {false, false})) late.Insert(spec);
    late.Insert({100, 500, true, true, true});
    EXPECT_EQ(Starts(late.frames), std::vector<uint16_t>{100});
    EXPECT_FALSE(late.buffer.WaitingForKeyFrame());
    EXPECT_EQ(late.buffer.FirstMissing(), 101);
    EXPECT_EQ(late.buffer.size(), 2u);
}

TEST(PacketBufferTest, AWholeKeyFrameAfterAGapSkipsWhatWasLost) {
    const auto stream = Stream(10, {2, 2, 1, 3}, {true, false, false, true});
    Collector collector;
    for (const Spec& spec : stream) {
        if (spec.seq != 12) collector.Insert(spec);
    }
    // 12 never came: the delta frames wait, the key frame at 15 goes on without them.
    EXPECT_EQ(Starts(collector.frames), (std::vector<uint16_t>{10, 15}));
    EXPECT_EQ(collector.buffer.size(), 0u);
    collector.Insert(stream[2]);  // the late packet is old news now
    EXPECT_EQ(collector.frames.size(), 2u);
    EXPECT_EQ(collector.buffer.size(), 0u);
}

TEST(PacketBufferTest, NothingBeforeTheFirstKeyFrame) {
    const auto stream = Stream(1, {2, 2, 3, 1}, {false, false, true, false});
    Collector collector;
    for (const Spec& spec : stream) collector.Insert(spec);
    EXPECT_EQ(Starts(collector.frames), (std::vector<uint16_t>{5, 8}));
}

TEST(PacketBufferTest, FrameStartsFoundFromTheFrameBeforeWhenPacketsDoNotSay) {
    // As H.264 and AV1 delta packets: no first-packet flag. A key frame's first packet says so
    // (SPS or N bit); later frames start after a packet with the marker bit or at a new
    // timestamp.
    auto stream = Stream(500, {2, 3, 2, 2});
    // A sender that leaves out the marker bit: the next timestamp tells where a frame ends.
    stream[6].last = false;
    stream[8].last = false;
    Collector collector;
    std::vector<Spec> order = stream;
    std::reverse(order.begin(), order.end());
    for (const Spec& spec : order) collector.Insert(spec, spec.key);
    EXPECT_EQ(Starts(collector.frames), (std::vector<uint16_t>{500, 502, 505}))
        << "the last frame may go on: it ends only with its marker or the next frame";
    collector.Insert({509, 99999, false, true, false}, false);
    EXPECT_EQ(Starts(collector.frames), (std::vector<uint16_t>{500, 502, 505, 507, 509}));
}

TEST(PacketBufferTest, BoundsEmptyTheBufferAndSaySo) {
    {
        Collector collector(8);
        const auto stream = Stream(1, {3, 3, 3, 3});
        for (const Spec& spec : stream) {
            if (spec.seq != 4) collector.Insert(spec);  // frames after 4 pile up
        }
        EXPECT_TRUE(collector.cleared);
        EXPECT_LE(collector.buffer.size(), 8u);
        EXPECT_TRUE(collector.buffer.WaitingForKeyFrame());
    }
    {
        Collector collector(100, 10);  // 3 bytes a packet: the fourth held packet overflows
        for (const Spec& spec : Stream(1, {2, 2, 2})) {
            if (spec.seq != 3) collector.Insert(spec);
        }
        EXPECT_FALSE(collector.cleared);
        collector.Insert({7, 9000, true, true, false});
        EXPECT_TRUE(collector.cleared);
        EXPECT_EQ(collector.buffer.bytes(), 3u) << "only the new packet stays";
    }
    {
        // A jump far beyond what the buffer spans: a new start, whole key frames again.
        Collector collector(64);
        for (const Spec& spec : Stream(1, {2, 2})) collector.Insert(spec);
        ASSERT_EQ(collector.frames.size(), 2u);
        for (const Spec& spec : Stream(30000, {2, 1})) collector.Insert(spec);
        EXPECT_TRUE(collector.cleared);
        EXPECT_EQ(Starts(collector.frames), (std::vector<uint16_t>{1, 3, 30000, 30002}));
    }
}

TEST(PacketBufferTest, ClearToGivesUpOnAGap) {
    const auto stream = Stream(1, {2, 2, 2, 2}, {true, false, true, false});
    Collector collector;
    collector.Insert(stream[0]);
    collector.Insert(stream[1]);
    collector.Insert(stream[3]);  // frame 3-4 misses 3
    EXPECT_EQ(collector.buffer.size(), 1u);
    collector.buffer.ClearTo(4);
    EXPECT_EQ(collector.buffer.size(), 0u);
    EXPECT_TRUE(collector.buffer.WaitingForKeyFrame());
    // Copies of what came before stay old news: the key frame at 1 is not handed out again.
    collector.Insert(stream[0]);
    collector.Insert(stream[1]);
    EXPECT_EQ(collector.frames.size(), 1u);
    EXPECT_EQ(collector.buffer.size(), 0u);
    for (size_t i = 4; i < stream.size(); ++i) collector.Insert(stream[i]);
    EXPECT_EQ(Starts(collector.frames), (std::vector<uint16_t>{1, 5, 7}));
}

// The assembler: RTP packets in, encoded frames out.
RtpPacket Vp8Packet(uint16_t seq, uint32_t timestamp, const Bytes& payload, bool marker) {
    RtpPacketToSend packet(nullptr);
    packet.SetSequenceNumber(seq);
    packet.SetTimestamp(timestamp);
    packet.SetPayloadType(96);
    packet.SetMarker(marker);
    packet.SetPayload(payload);
    return test::Parsed(packet);
}

TEST(RtpVideoFrameAssemblerTest, JoinsVp8FramesAndSkipsPadding) {
    RtpVideoFrameAssembler assembler(kVideoCodecVP8);
    // A key frame (640 x 360) in two packets, a padding packet, a one-packet delta frame.
    const Bytes key_start = {0x90, 0x80, 0x80, 0x07, 0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0x68, 0x01};
    const Bytes key_rest = {0x80, 0x80, 0x80, 0x07, 0xaa, 0xbb};
    const Bytes delta = {0x90, 0x80, 0x80, 0x08, 0x51, 0x01};
    auto r = assembler.InsertPacket(Vp8Packet(11, 90, key_rest, true));
    EXPECT_TRUE(r.frames.empty());
    r = assembler.InsertPacket(Vp8Packet(13, 180, delta, true));
    EXPECT_TRUE(r.frames.empty());
    r = assembler.InsertPacket(Vp8Packet(10, 90, key_start, false));
    ASSERT_EQ(r.frames.size(), 1u) << "the padding packet 12 is still missing";
    const auto& key = r.frames[0];
    EXPECT_EQ(ToBytes({key.image.data(), key.image.size()}),
              (Bytes{0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0x68, 0x01, 0xaa, 0xbb}));
    EXPECT_EQ(key.image._frameType, VideoFrameType::kVideoFrameKey);
    EXPECT_EQ(key.image._encodedWidth, 640u);
    EXPECT_EQ(key.image._encodedHeight, 360u);
    EXPECT_EQ(key.image.RtpTimestamp(), 90u);
    EXPECT_EQ(key.first_seq_num, 10);
    EXPECT_EQ(key.last_seq_num, 11);
    EXPECT_EQ(key.payload_type, 96);
    EXPECT_EQ(std::get<RTPVideoHeaderVP8>(key.video_header.video_type_header).picture_id, 7);
    // Decoders may read ahead: zeros follow the frame inside its allocation.
    for (size_t i = 0; i < VideoRtpDepacketizer::kFramePaddingBytes; ++i) {
        EXPECT_EQ(key.image.data()[key.image.size() + i], 0);
    }
    r = assembler.InsertPacket(Vp8Packet(12, 90, {}, false));
    ASSERT_EQ(r.frames.size(), 1u);
    EXPECT_EQ(r.frames[0].first_seq_num, 13);
    EXPECT_EQ(r.frames[0].image._frameType, VideoFrameType::kVideoFrameDelta);
    EXPECT_FALSE(r.key_frame_needed);
    // A packet that is not VP8 at all is reported: its hole will need a key frame.
    r = assembler.InsertPacket(Vp8Packet(14, 270, {0x90}, true));
    EXPECT_TRUE(r.key_frame_needed);
    EXPECT_TRUE(r.frames.empty());
}

}  // namespace
}  // namespace webrtc
