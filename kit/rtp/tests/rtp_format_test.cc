/*
 * Checks that frames cut into RTP payloads come back unchanged, for VP8, VP9, H.264 and AV1, and
 * that Opus packets are parsed and sent whole. In the round trips a frame goes through
 * RtpPacketizer::Create and test::MakePackets, each payload is parsed, and the results are joined
 * and compared with the input. AV1 needs AssembleFrame for the last step, since its OBU fragments
 * cannot simply be concatenated. Other tests feed hand-written bytes to the parsers, with one
 * defect per case, or compare exact header bytes. The small builders next to the tests make the
 * frames and limits they share.
 */
#include "kit/rtp/rtp_format.h"

#include <gtest/gtest.h>

#include <numeric>

#include "kit/rtp/rtp_format_h264.h"
#include "kit/rtp/rtp_format_opus.h"
#include "kit/rtp/rtp_format_vp8.h"
#include "kit/rtp/rtp_format_vp9.h"
#include "kit/rtp/rtp_packetizer_av1.h"
#include "kit/rtp/video_rtp_depacketizer_av1.h"
#include "kit/rtp/video_rtp_depacketizer_h264.h"
#include "kit/rtp/video_rtp_depacketizer_vp8.h"
#include "kit/rtp/video_rtp_depacketizer_vp9.h"
#include "rtp_packetizer_test_util.h"

namespace webrtc {
namespace {

using test::Bytes;
using test::Concat;
using test::Pattern;
using test::ToBytes;

// Each reduction is the number of bytes taken off `max` for that packet: Limits(1000, 10, 50)
// leaves 990 in the first packet, 950 in the last and 1000 in the others. `single` applies to a
// packet that is first and last at once.
PayloadSizeLimits Limits(size_t max, size_t first = 0, size_t last = 0, size_t single = 0) {
    PayloadSizeLimits limits;
    limits.max_payload_len = max;
    limits.first_packet_reduction_len = first;
    limits.last_packet_reduction_len = last;
    limits.single_packet_reduction_len = single;
    return limits;
}

// Checks the packets against the limits: payload sizes, marker only on the last.
void ExpectWithinLimits(const std::vector<RtpPacketToSend>& packets, const PayloadSizeLimits& l) {
    // A failed ASSERT returns from this helper only; the calling test runs on, so a test that
    // indexes the packets needs its own check of their number.
    ASSERT_FALSE(packets.empty());
    for (size_t i = 0; i < packets.size(); ++i) {
        const bool first = i == 0;
        const bool last = i + 1 == packets.size();
        // A lone packet uses the single-packet reduction in place of the other two; they are not
        // added up.
        const size_t reduction = first && last ? l.single_packet_reduction_len
                                 : first       ? l.first_packet_reduction_len
                                 : last        ? l.last_packet_reduction_len
                                               : 0;
        EXPECT_LE(packets[i].payload_size(), l.max_payload_len - reduction) << "packet " << i;
        EXPECT_EQ(packets[i].Marker(), last) << "packet " << i;
    }
}

// The ends are limited first and the rest is spread evenly, with the larger packets in front. For
// 19 bytes with 9 off both ends, the first and last packets hold 1 byte each and the 17 left
// become 9 and 8. With 9 off a single packet, 3 bytes do not fit in its 1 byte of room, so two
// packets carry 2 and 1.
TEST(RtpPacketizerTest, SplitAboutEquallyTable) {
    struct Case {
        size_t payload;
        PayloadSizeLimits limits;
        std::vector<size_t> sizes;
    };
    const Case cases[] = {
        {10, Limits(10), {10}},
        {11, Limits(10), {6, 5}},
        {25, Limits(10), {9, 8, 8}},
        {10, Limits(10, 0, 0, 1), {5, 5}},     // the single packet would be one byte too big
        {18, Limits(10, 5, 0), {5, 7, 6}},     // the first packet has half the room
        {18, Limits(10, 0, 7), {8, 7, 3}},     // the last one little
        {19, Limits(10, 9, 9), {1, 9, 8, 1}},
        {3, Limits(10, 0, 0, 9), {2, 1}},
        {1, Limits(10, 0, 0, 10), {}},         // no packet could carry a byte alone
        {5, Limits(10, 10, 0, 10), {}},
        {0, Limits(10), {}},
    };
    for (const Case& c : cases) {
        const std::vector<size_t> sizes = RtpPacketizer::SplitAboutEqually(c.payload, c.limits);
        EXPECT_EQ(sizes, c.sizes) << "payload " << c.payload;
        // An empty result means that no split exists or that there was nothing to split. The sum
        // is not checked then, because a refused payload of 1 byte would not match a sum of 0.
        if (!sizes.empty()) {
            EXPECT_EQ(std::accumulate(sizes.begin(), sizes.end(), size_t{0}), c.payload);
        }
    }
}

// Every refusal is a null packetizer, returned by Create itself, so a caller learns of it before
// any packet is made.
TEST(RtpPacketizerTest, FactoryRefusesWhatItCannotSend) {
    const Bytes frame = Pattern(100);
    RTPVideoHeader header;
    EXPECT_EQ(RtpPacketizer::Create(kVideoCodecVP8, {}, Limits(1200), header), nullptr);
    EXPECT_EQ(RtpPacketizer::Create(kVideoCodecGeneric, frame, Limits(1200), header), nullptr);
    // A VP8 descriptor takes at least one byte of every payload, so a limit of 1 leaves no room
    // for frame data.
    EXPECT_EQ(RtpPacketizer::Create(kVideoCodecVP8, frame, Limits(1), header), nullptr);
    EXPECT_EQ(RtpPacketizer::Create(kVideoCodecH264, frame, Limits(1200), header), nullptr)
        << "no start code";
    RTPVideoHeaderVP8 bad;
    // The partition index has three bits in the VP8 descriptor, so 9 cannot be written.
    bad.partition_id = 9;
    header.video_type_header = bad;
    EXPECT_EQ(RtpPacketizer::Create(kVideoCodecVP8, frame, Limits(1200), header), nullptr);
}

// The builder carries its counters from one Build call to the next, so the calls must come in
// frame order and each expected value depends on those before it.
TEST(RtpVideoHeaderBuilderTest, CountsPictureIdsAndBaseLayerPictures) {
    RtpVideoHeaderBuilder builder(0xfffe);  // 15 bits: starts at 0x7ffe
    EncodedImage image;
    image._frameType = VideoFrameType::kVideoFrameKey;
    image._encodedWidth = 640;
    image._encodedHeight = 360;
    CodecSpecificInfo info;
    info.codecType = kVideoCodecVP8;
    info.codecSpecific.VP8 = CodecSpecificInfoVP8();
    // Five frames, of which the first and last are in the base layer. The picture id moves on with
    // each frame, 0x7ffe, 0x7fff, 0, 1, 2, wrapping after 15 bits, while the base-layer index
    // reads 0, 0, 0, 0, 1.
    const uint8_t temporal[] = {0, 2, 1, 2, 0};
    std::vector<RTPVideoHeaderVP8> vp8;
    for (uint8_t tid : temporal) {
        info.codecSpecific.VP8.temporalIdx = tid;
        const RTPVideoHeader header = builder.Build(image, info);
        vp8.push_back(std::get<RTPVideoHeaderVP8>(header.video_type_header));
        EXPECT_EQ(header.width, image.IsKey() ? 640 : 0);
        // Only the first frame is a key frame. The switch comes after the size check, which
        // expects a width of 640 for the key frame and 0 for the frames that follow.
        image._frameType = VideoFrameType::kVideoFrameDelta;
    }
    EXPECT_EQ(vp8[0].picture_id, 0x7ffe);
    EXPECT_EQ(vp8[1].picture_id, 0x7fff);
    EXPECT_EQ(vp8[2].picture_id, 0);
    EXPECT_EQ(vp8[4].picture_id, 2);
    EXPECT_EQ(vp8[0].tl0_pic_idx, 0);
    EXPECT_EQ(vp8[3].tl0_pic_idx, 0);
    EXPECT_EQ(vp8[4].tl0_pic_idx, 1) << "a new base-layer picture";

    // VP9: the layer frames of one picture share its id; a key frame carries its size.
    RtpVideoHeaderBuilder vp9_builder(5);
    info = CodecSpecificInfo();
    info.codecType = kVideoCodecVP9;
    info.codecSpecific.VP9.ss_data_available = true;
    // The VP8 loop left the image as a delta frame, so it has to be made a key frame again for the
    // size to be filled in.
    image._frameType = VideoFrameType::kVideoFrameKey;
    const RTPVideoHeader key = vp9_builder.Build(image, info);
    const auto& key_vp9 = std::get<RTPVideoHeaderVP9>(key.video_type_header);
    EXPECT_EQ(key_vp9.picture_id, 5);
    EXPECT_TRUE(key_vp9.ss_data_available);
    EXPECT_EQ(key_vp9.width[0], 640);
    EXPECT_EQ(key_vp9.height[0], 360);
    // A second layer frame of the same picture: the id must stay at 5, and it moves to 6 only when
    // the flag is set again below.
    info.codecSpecific.VP9.first_frame_in_picture = false;
    info.codecSpecific.VP9.ss_data_available = false;
    EXPECT_EQ(std::get<RTPVideoHeaderVP9>(vp9_builder.Build(image, info).video_type_header).picture_id, 5);
    info.codecSpecific.VP9.first_frame_in_picture = true;
    EXPECT_EQ(std::get<RTPVideoHeaderVP9>(vp9_builder.Build(image, info).video_type_header).picture_id, 6);
}

// Four headers, from no optional field to all of them, so that descriptors of different lengths
// are written and read back. The 3001 bytes need at least five packets of 700, which puts first,
// middle and last packets in each run.
TEST(Vp8PacketizerTest, DescriptorsParseBackOnEveryPacket) {
    RTPVideoHeaderVP8 with_all;
    // Above 127, so this id does not fit the 7-bit form.
    with_all.picture_id = 0x1234;
    with_all.tl0_pic_idx = 200;
    with_all.temporal_idx = 2;
    with_all.layer_sync = true;
    with_all.key_idx = 17;
    with_all.non_reference = true;
    RTPVideoHeaderVP8 picture_id_only;
    picture_id_only.picture_id = 5;  // always in the 15-bit form
    RTPVideoHeaderVP8 key_idx_only;
    key_idx_only.key_idx = 3;
    const RTPVideoHeaderVP8 headers[] = {RTPVideoHeaderVP8(), with_all, picture_id_only, key_idx_only};
    const Bytes frame = Pattern(3001);
    for (const RTPVideoHeaderVP8& vp8 : headers) {
        RTPVideoHeader header;
        header.video_type_header = vp8;
        const PayloadSizeLimits limits = Limits(700, 20, 100, 0);
        auto packetizer = RtpPacketizer::Create(kVideoCodecVP8, frame, limits, header);
        ASSERT_NE(packetizer, nullptr);
        const auto packets = test::MakePackets(*packetizer);
        ExpectWithinLimits(packets, limits);
        Bytes joined;
        for (size_t i = 0; i < packets.size(); ++i) {
            // A new depacketizer for every packet shows that each descriptor can be read without
            // anything remembered from earlier packets.
            VideoRtpDepacketizerVp8 depacketizer;
            auto parsed = depacketizer.Parse(CopyOnWriteBuffer(packets[i].payload()));
            ASSERT_TRUE(parsed);
            // All fields are repeated in every packet; only the start-of-partition flag differs
            // between the first packet and the rest.
            RTPVideoHeaderVP8 expected = vp8;
            expected.beginning_of_partition = i == 0;
            EXPECT_EQ(std::get<RTPVideoHeaderVP8>(parsed->video_header.video_type_header), expected);
            EXPECT_EQ(parsed->video_header.is_first_packet_in_frame, i == 0);
            const auto payload = parsed->video_payload.view();
            joined.insert(joined.end(), payload.begin(), payload.end());
        }
        // Equality shows that exactly the descriptor was stripped from each payload and that no
        // frame byte was lost or repeated.
        EXPECT_EQ(joined, frame);
    }
}

// The size is little-endian after the start code: 0x80, 0x02 is 0x0280, or 640, and 0x68, 0x01 is
// 0x0168, or 360. The descriptor takes four bytes, so the frame data starts at offset 4 and keeps
// its own header.
TEST(Vp8DepacketizerTest, KeyFrameSizeFromTheFrameHeader) {
    // Descriptor (X, S, picture id 1), then a key frame tag, start code, 640 x 360.
    const Bytes key = {0x90, 0x80, 0x80, 0x01, 0x50, 0x42, 0x00, 0x9d, 0x01, 0x2a, 0x80, 0x02, 0x68, 0x01, 0x11};
    VideoRtpDepacketizerVp8 depacketizer;
    auto parsed = depacketizer.Parse(CopyOnWriteBuffer(key));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->video_header.frame_type, VideoFrameType::kVideoFrameKey);
    EXPECT_EQ(parsed->video_header.width, 640);
    EXPECT_EQ(parsed->video_header.height, 360);
    EXPECT_EQ(ToBytes(parsed->video_payload.view()), Bytes(key.begin() + 4, key.end()));
    // The same bytes in a packet that does not start the frame say nothing about its type.
    Bytes middle = key;
    // Clears S and keeps X, so the descriptor is as long as before and only the start-of-partition
    // flag changes.
    middle[0] = 0x80;
    parsed = depacketizer.Parse(CopyOnWriteBuffer(middle));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->video_header.frame_type, VideoFrameType::kVideoFrameDelta);
    EXPECT_EQ(parsed->video_header.width, 0);
    // A delta frame (P set), and a key frame too short to hold its size.
    parsed = depacketizer.Parse(CopyOnWriteBuffer(Bytes{0x10, 0x51, 0x42}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->video_header.frame_type, VideoFrameType::kVideoFrameDelta);
    // Bit 0 of the frame's first byte is the type: 0x51 above is a delta frame and 0x50 a key
    // frame. Two bytes are enough for the type but not for the size, so the packet is accepted
    // with a width of 0.
    parsed = depacketizer.Parse(CopyOnWriteBuffer(Bytes{0x10, 0x50, 0x42}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->video_header.frame_type, VideoFrameType::kVideoFrameKey);
    EXPECT_EQ(parsed->video_header.width, 0);
}

// Each input ends where the descriptor still promises a byte, or right after a complete
// descriptor. In 0x81 the high bit announces a second picture id byte, while 0x05 is a complete
// 7-bit id, so that case fails only for want of a payload.
TEST(Vp8DepacketizerTest, RefusesMalformedDescriptors) {
    const Bytes cases[] = {
        {},
        {0x90},                    // X without its byte
        {0x90, 0x80},              // I without the picture id
        {0x90, 0x80, 0x81},        // 15-bit picture id cut short
        {0x90, 0x40},              // L without TL0PICIDX
        {0x90, 0x20},              // T without its byte
        {0x90, 0x80, 0x05},        // a descriptor and no payload
        {0x10},
    };
    for (const Bytes& bytes : cases) {
        VideoRtpDepacketizerVp8 depacketizer;
        EXPECT_FALSE(depacketizer.Parse(CopyOnWriteBuffer(bytes))) << ::testing::PrintToString(bytes);
    }
}

// The first of two layer frames in a key picture, with everything the scalability structure can
// hold: the sizes of both layers and a picture group of three frames with one, one and three
// references.
RTPVideoHeaderVP9 Vp9KeyFrameHeader() {
    RTPVideoHeaderVP9 vp9;
    vp9.picture_id = 0x7abc;
    vp9.tl0_pic_idx = 7;
    vp9.temporal_idx = 0;
    vp9.spatial_idx = 0;
    vp9.ss_data_available = true;
    vp9.num_spatial_layers = 2;
    vp9.spatial_layer_resolution_present = true;
    vp9.width[0] = 320;
    vp9.height[0] = 180;
    vp9.width[1] = 640;
    vp9.height[1] = 360;
    vp9.gof_present = true;
    vp9.gof.frames = {{0, false, {4}}, {1, true, {1}}, {2, true, {1, 2, 3}}};
    // Another layer frame follows in this picture, so even the last packet of this frame must not
    // carry the marker.
    vp9.end_of_picture = false;
    return vp9;
}

// The structure is needed only once per frame, so the later packets have shorter descriptors. Two
// packets could hold at most 1000 + 970 bytes, hence three for a frame of 2500.
TEST(Vp9PacketizerTest, NonFlexibleKeyFrameCarriesTheStructureOnce) {
    const RTPVideoHeaderVP9 vp9 = Vp9KeyFrameHeader();
    RTPVideoHeader header;
    header.video_type_header = vp9;
    const Bytes frame = Pattern(2500, 3);
    const PayloadSizeLimits limits = Limits(1000, 0, 30);
    auto packetizer = RtpPacketizer::Create(kVideoCodecVP9, frame, limits, header);
    ASSERT_NE(packetizer, nullptr);
    const auto packets = test::MakePackets(*packetizer);
    ASSERT_EQ(packets.size(), 3u);
    Bytes joined;
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_LE(packets[i].payload_size(), i == 2 ? 970u : 1000u);
        EXPECT_FALSE(packets[i].Marker()) << "the picture goes on in layer 1";
        VideoRtpDepacketizerVp9 depacketizer;
        auto parsed = depacketizer.Parse(CopyOnWriteBuffer(packets[i].payload()));
        ASSERT_TRUE(parsed);
        // After the first packet only the ids and layer indices remain; the structure fields are
        // expected at their defaults.
        RTPVideoHeaderVP9 expected = i == 0 ? vp9 : RTPVideoHeaderVP9();
        if (i > 0) {
            expected.picture_id = vp9.picture_id;
            expected.tl0_pic_idx = vp9.tl0_pic_idx;
            expected.temporal_idx = 0;
            expected.spatial_idx = 0;
        }
        expected.beginning_of_frame = i == 0;
        expected.end_of_frame = i == 2;
        expected.end_of_picture = true;  // not on the wire
        EXPECT_EQ(std::get<RTPVideoHeaderVP9>(parsed->video_header.video_type_header), expected)
            << "packet " << i;
        // The parser tells a key frame only from the packet that begins it. Later packets of the
        // same frame report a delta frame and no size, so a receiver has to take both from the
        // first packet.
        EXPECT_EQ(parsed->video_header.frame_type,
                  i == 0 ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta);
        // The size reported is that of layer 0, to which this frame belongs, and not the 640 x 360
        // of layer 1.
        EXPECT_EQ(parsed->video_header.width, i == 0 ? 320 : 0);
        EXPECT_EQ(parsed->video_header.height, i == 0 ? 180 : 0);
        EXPECT_EQ(parsed->video_header.is_first_packet_in_frame, i == 0);
        EXPECT_EQ(parsed->video_header.is_last_packet_in_frame, i == 2);
        const auto payload = parsed->video_payload.view();
        joined.insert(joined.end(), payload.begin(), payload.end());
    }
    EXPECT_EQ(joined, frame);
}

// Checks the descriptor bit by bit, not just by a round trip, because a writer and a parser with
// the same mistake would still agree with each other.
TEST(Vp9PacketizerTest, FlexibleModeReferencesAndMarker) {
    RTPVideoHeaderVP9 vp9;
    vp9.flexible_mode = true;
    vp9.inter_pic_predicted = true;
    vp9.picture_id = 3;
    vp9.temporal_idx = 1;
    vp9.spatial_idx = 1;
    vp9.inter_layer_predicted = true;
    vp9.temporal_up_switch = true;
    // Three references are the most a descriptor can list, and 127 is the largest 7-bit
    // difference. Each is shifted left by one with N in the low bit: 1 becomes 0x03, 127 becomes
    // 0xff, and the last, 2, becomes 0x04 because nothing follows it.
    vp9.pid_diffs = {1, 127, 2};
    RTPVideoHeader header;
    header.video_type_header = vp9;
    const Bytes frame = Pattern(40);
    auto packetizer = RtpPacketizer::Create(kVideoCodecVP9, frame, Limits(1200), header);
    ASSERT_NE(packetizer, nullptr);
    const auto packets = test::MakePackets(*packetizer);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_TRUE(packets[0].Marker());
    // I P L F B E: picture id 3 (15-bit), TID 1 U SID 1 D, three P_DIFFs chained by N.
    EXPECT_EQ(ToBytes(packets[0].payload().first(7)),
              (Bytes{0xfc, 0x80, 0x03, 0x33, 0x03, 0xfe | 1, 0x04}));
    VideoRtpDepacketizerVp9 depacketizer;
    auto parsed = depacketizer.Parse(CopyOnWriteBuffer(packets[0].payload()));
    ASSERT_TRUE(parsed);
    // The packetizer sets B and E from the packet's position; with a single packet both are
    // expected, though the input header had neither.
    vp9.beginning_of_frame = vp9.end_of_frame = true;
    EXPECT_EQ(std::get<RTPVideoHeaderVP9>(parsed->video_header.video_type_header), vp9);
    EXPECT_EQ(parsed->video_header.frame_type, VideoFrameType::kVideoFrameDelta);
    EXPECT_EQ(ToBytes(parsed->video_payload.view()), frame);

    vp9.pid_diffs.clear();  // a predicted frame needs a reference in flexible mode
    // The header holds its own copy of the VP9 fields, so the emptied list has to be assigned
    // again to reach Create.
    header.video_type_header = vp9;
    EXPECT_EQ(RtpPacketizer::Create(kVideoCodecVP9, frame, Limits(1200), header), nullptr);
}

// In the case of four P_DIFFs the bytes go on after the third, so it is refused for their number
// and not for its length. The picture group case announces two frames and ends within the first,
// whose 0x04 promises one reference.
TEST(Vp9DepacketizerTest, RefusesMalformedDescriptors) {
    const Bytes cases[] = {
        {},
        {0x80},                          // I without picture id
        {0x80, 0x80},                    // 15-bit picture id cut short
        {0x20, 0x00},                    // L in non-flexible mode without TL0PICIDX
        {0x50, 0x03, 0x03, 0x03, 0x02, 0xaa},  // four P_DIFFs
        {0x50, 0x03},                    // P_DIFF chain cut short
        {0x02, 0x10, 0x01},              // SS with sizes cut short
        {0x02, 0x08, 0x02, 0x04},        // SS picture group cut short
        {0x0c},                          // descriptor only
    };
    for (const Bytes& bytes : cases) {
        VideoRtpDepacketizerVp9 depacketizer;
        EXPECT_FALSE(depacketizer.Parse(CopyOnWriteBuffer(bytes))) << ::testing::PrintToString(bytes);
    }
}

// Builds a unit of `size` bytes including its header, so `size` must be at least 1. Setting bit 4
// in all later bytes keeps them from being zero, so the unit's end cannot be mistaken for the
// zeros of the next start code either.
Bytes Nalu(uint8_t header, size_t size) {
    Bytes nalu = Pattern(size, header);
    nalu[0] = header;
    // No start code can appear inside.
    for (size_t i = 1; i < nalu.size(); ++i) nalu[i] = static_cast<uint8_t>(nalu[i] | 0x10);
    return nalu;
}

// Puts a start code before every unit: 00 00 00 01, or 00 00 01 with `short_codes`.
Bytes AnnexB(std::initializer_list<Bytes> nalus, bool short_codes = false) {
    Bytes out;
    for (const Bytes& nalu : nalus) {
        if (!short_codes) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), nalu.begin(), nalu.end());
    }
    return out;
}

// Depacketizes every packet and joins the results as a frame.
Bytes DepacketizeH264(const std::vector<RtpPacketToSend>& packets, bool* key = nullptr) {
    VideoRtpDepacketizerH264 depacketizer;
    Bytes joined;
    for (const auto& packet : packets) {
        auto parsed = depacketizer.Parse(CopyOnWriteBuffer(packet.payload()));
        // A refused packet gives an empty result, which no expected frame equals, so the caller's
        // comparison fails.
        if (!parsed) return {};
        // Only ever set to true, so the caller must start it at false; one key packet marks the
        // whole frame.
        if (key && parsed->video_header.frame_type == VideoFrameType::kVideoFrameKey) *key = true;
        const auto payload = parsed->video_payload.view();
        joined.insert(joined.end(), payload.begin(), payload.end());
    }
    return joined;
}

// The SPS and PPS fit one STAP-A of 1 + 2 + 10 + 2 + 4 = 19 bytes. A fragment spends two bytes on
// its FU-A headers, leaving 998 of 1000; the slice has 2499 bytes after its own header, so it
// needs three. The SEI cannot join the last fragment, because an FU-A carries a part of one unit
// and nothing else.
TEST(H264PacketizerTest, AggregatesSmallUnitsAndFragmentsLargeOnes) {
    const Bytes sps = Nalu(0x67, 10), pps = Nalu(0x68, 4), idr = Nalu(0x65, 2500), sei = Nalu(0x06, 7);
    const Bytes frame = AnnexB({sps, pps, idr, sei});
    const PayloadSizeLimits limits = Limits(1000, 10, 50);
    auto packetizer = RtpPacketizer::Create(kVideoCodecH264, frame, limits, RTPVideoHeader());
    ASSERT_NE(packetizer, nullptr);
    const auto packets = test::MakePackets(*packetizer);
    ExpectWithinLimits(packets, limits);
    // STAP-A(SPS, PPS), three FU-A fragments of the IDR slice, then the SEI alone.
    ASSERT_EQ(packets.size(), 5u);
    EXPECT_EQ(ToBytes(packets[0].payload()), Concat({{0x78, 0, 10}, sps, {0, 4}, pps}));
    EXPECT_EQ(packets[1].payload()[0], 0x7c);  // FU-A with the slice's NRI
    EXPECT_EQ(packets[1].payload()[1], 0x85);  // start, IDR
    EXPECT_EQ(packets[2].payload()[1], 0x05);
    EXPECT_EQ(packets[3].payload()[1], 0x45);  // end
    EXPECT_EQ(ToBytes(packets[4].payload()), sei);
    bool key = false;
    // The slice's header byte is not sent as such: it is rebuilt from the NRI in the first FU-A
    // byte and the type in the second. The comparison covers that byte too.
    EXPECT_EQ(DepacketizeH264(packets, &key), frame);
    EXPECT_TRUE(key);
}

TEST(H264PacketizerTest, OutputHasFourByteStartCodesInArrivalOrder) {
    // Three-byte start codes in, an access unit delimiter and two slices.
    const Bytes aud = Nalu(0x09, 2), slice1 = Nalu(0x41, 300), slice2 = Nalu(0x41, 1800);
    const Bytes frame = AnnexB({aud, slice1, slice2}, true);
    auto packetizer = RtpPacketizer::Create(kVideoCodecH264, frame, Limits(1200), RTPVideoHeader());
    ASSERT_NE(packetizer, nullptr);
    const auto packets = test::MakePackets(*packetizer);
    bool key = false;
    // Start codes are not sent, so the length of the original ones is lost. The expected frame is
    // therefore built anew with four-byte codes. Neither slice is an IDR slice, so no packet may
    // report a key frame.
    EXPECT_EQ(DepacketizeH264(packets, &key), AnnexB({aud, slice1, slice2}));
    EXPECT_FALSE(key);
    VideoRtpDepacketizerH264 depacketizer;
    EXPECT_TRUE(depacketizer.Parse(CopyOnWriteBuffer(packets[0].payload()))
                    ->video_header.is_first_packet_in_frame)
        << "a packet that starts with the delimiter starts the frame";
}

TEST(H264PacketizerTest, EncryptedTailStaysOneUnitByteForByte) {
    // What a frame transformer hands on: a clear slice header, then bytes that are not a start
    // code anywhere but may hold runs of zeros and end in a zero.
    Bytes tail = Pattern(3000, 1);
    // Places 00 00 80 every 97 bytes: two zeros as in a start code, but with a third byte that
    // does not complete one. The bound keeps all three writes inside the tail.
    for (size_t i = 0; i + 2 < tail.size(); i += 97) {
        tail[i] = tail[i + 1] = 0;
        tail[i + 2] = 0x80;
    }
    // Annex B allows zeros after a unit, so a splitter that trims them would drop this byte and
    // the final comparison would fail.
    tail.back() = 0;
    const Bytes frame = Concat({AnnexB({Nalu(0x67, 9), Nalu(0x68, 4)}), {0, 0, 0, 1, 0x65, 0x88, 0x84},
                                tail});
    auto packetizer = RtpPacketizer::Create(kVideoCodecH264, frame, Limits(1100, 0, 0), RTPVideoHeader());
    ASSERT_NE(packetizer, nullptr);
    EXPECT_EQ(DepacketizeH264(test::MakePackets(*packetizer)), frame);
}

// The first byte of a unit sent alone doubles as the packet type, so these units have to be
// wrapped. The small one goes into a STAP-A of its own, 1 + 2 + 6 bytes. The large one has 1499
// bytes after its header and becomes two fragments of at most 1198, which makes three packets.
TEST(H264PacketizerTest, UnitsOfPacketOnlyTypesNeverGoAlone) {
    // Types 24 (STAP-A) and 28 (FU-A) inside a frame must not be read as packet types.
    const Bytes odd = Nalu(0x18, 6), odd2 = Nalu(0x1c, 1500);
    const Bytes frame = AnnexB({odd, odd2});
    auto packetizer = RtpPacketizer::Create(kVideoCodecH264, frame, Limits(1200), RTPVideoHeader());
    ASSERT_NE(packetizer, nullptr);
    const auto packets = test::MakePackets(*packetizer);
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(ToBytes(packets[0].payload()), Concat({{0x18, 0, 6}, odd}));
    EXPECT_EQ(packets[1].payload()[0] & 0x1f, 28);
    // The FU header keeps the original type, 28, next to the start bit; the depacketizer restores
    // it from there.
    EXPECT_EQ(packets[1].payload()[1], 0x80 | 0x1c);
    EXPECT_EQ(DepacketizeH264(packets), frame);
}

// A STAP-A is refused as a whole when one of its units is bad: in the case with an empty unit, a
// valid one-byte unit follows and is not delivered.
TEST(H264DepacketizerTest, RefusesMalformedPayloads) {
    const Bytes cases[] = {
        {},
        {0x18},                       // STAP-A without units
        {0x18, 0x00},                 // length cut short
        {0x18, 0x00, 0x05, 0x41},     // length past the end
        {0x18, 0x00, 0x00, 0x00, 0x01, 0x41},  // empty unit
        {0x1c},                       // FU-A without its header
        {0x19, 0x41}, {0x1a, 0x41}, {0x1b, 0x41}, {0x1d, 0x81, 1},  // interleaved-mode types
        {0x00, 0x41}, {0x1e, 0x41}, {0x1f, 0x41},                     // undefined types
    };
    for (const Bytes& bytes : cases) {
        VideoRtpDepacketizerH264 depacketizer;
        EXPECT_FALSE(depacketizer.Parse(CopyOnWriteBuffer(bytes))) << ::testing::PrintToString(bytes);
    }
}

// The header byte holds the type from bit 3 up, 0x04 for an extension byte and 0x02 for a size
// field. A negative `extension` means there is none. The size counts the payload alone, in LEB128:
// Obu(6, Pattern(2900, 5), true, 0x28) starts 0x36, 0x28, 0xd4, 0x16, since 2900 is 22 * 128 + 84.
Bytes Obu(uint8_t type, const Bytes& payload, bool size_field = true, int extension = -1) {
    Bytes obu{static_cast<uint8_t>(type << 3 | (extension >= 0 ? 0x04 : 0) | (size_field ? 0x02 : 0))};
    if (extension >= 0) obu.push_back(static_cast<uint8_t>(extension));
    if (size_field) {
        uint8_t leb[8];
        uint8_t* end = RtpPacketizerAv1::WriteLeb128(payload.size(), leb);
        obu.insert(obu.end(), leb, end);
    }
    obu.insert(obu.end(), payload.begin(), payload.end());
    return obu;
}

// Parses every packet, then hands all payloads to AssembleFrame together, because an OBU may be
// spread over several of them. Returns null if one packet is refused.
scoped_refptr<EncodedImageBuffer> AssembleAv1(const std::vector<RtpPacketToSend>& packets) {
    VideoRtpDepacketizerAv1 depacketizer;
    std::vector<CopyOnWriteBuffer> payloads;
    for (const auto& packet : packets) {
        auto parsed = depacketizer.Parse(CopyOnWriteBuffer(packet.payload()));
        if (!parsed) return nullptr;
        payloads.push_back(parsed->video_payload);
    }
    // The views only point into the buffers in `payloads`, which must stay alive until the frame
    // is assembled.
    std::vector<std::span<const uint8_t>> views;
    for (const auto& p : payloads) views.push_back(p.view());
    return depacketizer.AssembleFrame(views);
}

// Without their size fields the four OBUs that are sent take 12 + 2902 + 4 + 201 = 3119 bytes.
// Three packets hold at most 1000 + 1000 + 900, so four are needed even before aggregation headers
// are counted.
TEST(Av1PacketizerTest, TemporalUnitRoundTripWithFragments) {
    const Bytes temporal_delimiter = Obu(2, {});
    const Bytes sequence_header = Obu(1, Pattern(11));
    const Bytes frame_obu = Obu(6, Pattern(2900, 5), true, 0x28);
    const Bytes metadata = Obu(5, Pattern(3));
    const Bytes tile_list = Obu(8, Pattern(4));
    const Bytes padding = Obu(15, Pattern(200));
    const Bytes frame = Concat({temporal_delimiter, sequence_header, frame_obu, metadata, tile_list, padding});
    RTPVideoHeader header;
    header.frame_type = VideoFrameType::kVideoFrameKey;
    const PayloadSizeLimits limits = Limits(1000, 0, 100);
    auto packetizer = RtpPacketizer::Create(kVideoCodecAV1, frame, limits, header);
    ASSERT_NE(packetizer, nullptr);
    const auto packets = test::MakePackets(*packetizer);
    ExpectWithinLimits(packets, limits);
    ASSERT_EQ(packets.size(), 4u);
    // The first packet: not continued, continues, two elements, a new coded video sequence.
    EXPECT_EQ(packets[0].payload()[0], 0x40 | 0x20 | 0x08);
    // A middle fragment: continued from the previous packet, continuing in the next, and the only
    // element in its packet.
    EXPECT_EQ(packets[1].payload()[0], 0xc0 | 0x10);
    EXPECT_EQ(packets[3].payload()[0] & 0x40, 0x00) << "the last packet ends the unit";
    // Temporal delimiters and tile lists stay behind; OBUs keep their size fields.
    const auto assembled = AssembleAv1(packets);
    ASSERT_NE(assembled, nullptr);
    EXPECT_EQ(ToBytes({assembled->data(), assembled->size()}),
              Concat({sequence_header, frame_obu, metadata, padding}));
    // Read alone, the first packet already tells a receiver that a key frame starts here.
    VideoRtpDepacketizerAv1 depacketizer;
    auto first = depacketizer.Parse(CopyOnWriteBuffer(packets[0].payload()));
    EXPECT_EQ(first->video_header.frame_type, VideoFrameType::kVideoFrameKey);
    EXPECT_TRUE(first->video_header.is_first_packet_in_frame);
}

// The W field has two bits and can count up to three elements; with five it must be 0, and then
// the last element needs a length as well.
TEST(Av1PacketizerTest, ManySmallObusShareAPacketWithLengthFields) {
    const Bytes frame = Concat({Obu(3, Pattern(5)), Obu(4, Pattern(6)), Obu(4, Pattern(7)),
                                Obu(4, Pattern(8)), Obu(4, Pattern(9), false)});
    auto packetizer = RtpPacketizer::Create(kVideoCodecAV1, frame, Limits(1200), RTPVideoHeader());
    ASSERT_NE(packetizer, nullptr);
    const auto packets = test::MakePackets(*packetizer);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].payload()[0], 0x00) << "W = 0: five elements, each with its length";
    EXPECT_EQ(packets[0].payload()[1], 6) << "OBU header and 5 bytes, no size field";
    const auto assembled = AssembleAv1(packets);
    ASSERT_NE(assembled, nullptr);
    // The last OBU came in without a size field, running to the end of the frame. It comes back
    // with one, as every assembled OBU does.
    EXPECT_EQ(ToBytes({assembled->data(), assembled->size()}),
              Concat({Obu(3, Pattern(5)), Obu(4, Pattern(6)), Obu(4, Pattern(7)), Obu(4, Pattern(8)),
                      Obu(4, Pattern(9))}));
}

// In the aggregation header 0x80 marks a first element continued from the packet before, 0x40 a
// last element that goes on in the next, and 0x30 holds the element count. The two flags must
// agree across each packet boundary, and the chain may not be open at either end of the frame.
TEST(Av1DepacketizerTest, RefusesBrokenFragmentChains) {
    const Bytes element = {0x30, 1, 2};  // an OBU element (frame, no size field)
    struct Case {
        const char* name;
        std::vector<Bytes> payloads;
    };
    const Case cases[] = {
        {"starts with a continuation", {Concat({{0x90}, element})}},
        {"ends continued", {Concat({{0x50}, element})}},
        {"continuation not announced", {Concat({{0x10}, element}), Concat({{0x90}, element})}},
        {"announced continuation missing", {Concat({{0x50}, element}), Concat({{0x10}, element})}},
        {"W says two, one there", {Concat({{0x20}, element})}},
        {"length past the end", {{0x00, 0x09, 0x30}}},
        {"empty element", {{0x00, 0x00, 0x02, 0x30, 1}}},
        {"forbidden bit", {{0x10, 0xb0, 1}}},
        {"size field past the element", {{0x10, 0x32, 0x05, 1}}},
        {"extension byte missing", {{0x10, 0x34}}},
        {"aggregation header only", {{0x10}}},
    };
    for (const Case& c : cases) {
        VideoRtpDepacketizerAv1 depacketizer;
        std::vector<std::span<const uint8_t>> views(c.payloads.begin(), c.payloads.end());
        // The payloads go in raw, aggregation header included and without Parse before them, so
        // AssembleFrame has to find each defect by itself.
        EXPECT_EQ(depacketizer.AssembleFrame(views), nullptr) << c.name;
    }
    // 0x88 sets the continuation and new-sequence bits together. This contradiction lies within
    // one packet, so Parse can refuse it without seeing the others.
    VideoRtpDepacketizerAv1 depacketizer;
    EXPECT_FALSE(depacketizer.Parse(CopyOnWriteBuffer(Bytes{0x88, 0x30})))
        << "a new sequence cannot start with a continuation";
}

// The low two bits of the first byte are the framing code, the top five select the mode and frame
// length. 0x11 is code 1 with 40 ms frames: two of 1920 samples make 3840. With 0x03, 0x42 the
// second byte says two frames with padding; the 2 after it counts the padding bytes, leaving 7 and
// 8 as two 10 ms frames, 960 samples.
TEST(OpusTest, ParsesPacketFramingByTheRules) {
    struct Case {
        Bytes packet;
        // Empty when the packet must be refused; the duration is not compared then.
        std::optional<int> frames;
        int duration;  // at 48 kHz
    };
    // One byte more than the 1275 a single Opus frame may have. The parentheses matter: braces
    // would make a vector of two elements.
    const Bytes big(1276, 0);
    const Case cases[] = {
        {{0x78}, 1, 960},                       // hybrid 20 ms, code 0, no data (DTX)
        {{0x08, 1, 2, 3}, 1, 960},              // SILK NB 20 ms
        {{0x11, 1, 2}, 2, 3840},                // SILK 40 ms, two equal frames
        {{0x19, 1, 2, 3}, std::nullopt, 0},     // R3: odd length
        {{0xfa, 2, 9, 9, 9}, 2, 1920},          // code 2, first frame 2 bytes
        {{0xfa, 5, 9, 9}, std::nullopt, 0},     // R4: first frame longer than the data
        {{0xfa}, std::nullopt, 0},
        {{0x03, 0x03, 1, 2, 3}, 3, 1440},       // code 3, CBR, three 1-byte frames of 10 ms
        {{0x03, 0x03, 1, 2}, std::nullopt, 0},  // R6: not a multiple
        {{0x03, 0x00}, std::nullopt, 0},        // R5: no frames
        {{0x1b, 0x04, 1, 2, 3, 4}, std::nullopt, 0},  // R5: 4 x 60 ms
        {{0x03, 0x83, 1, 1, 7, 8, 9}, 3, 1440}, // VBR: 1, 1, and the rest
        {{0x03, 0x83, 5, 1, 7}, std::nullopt, 0},     // R7
        {{0x03, 0x42, 2, 7, 8, 0, 0}, 2, 960},  // padding of two bytes
        {{0x03, 0x42, 9, 7, 8}, std::nullopt, 0},     // padding past the end
        {{}, std::nullopt, 0},                  // R1
        {Concat({{0x78}, big}), std::nullopt, 0},     // R2
    };
    for (const Case& c : cases) {
        const auto info = ParseOpusPacket(c.packet);
        // Stops the test on a mismatch, so `c.frames` surely holds a value when it is dereferenced
        // below.
        ASSERT_EQ(info.has_value(), c.frames.has_value()) << ::testing::PrintToString(c.packet);
        if (info) {
            EXPECT_EQ(info->frames, *c.frames);
            EXPECT_EQ(info->duration(), c.duration);
        }
    }
}

// An Opus packet is never split: it goes out as one RTP payload or not at all.
TEST(OpusTest, PacketizerSendsOneWholePacket) {
    const Bytes frame = Concat({{0x78}, Pattern(100)});
    RtpPacketizerOpus packetizer(frame, Limits(200));
    ASSERT_EQ(packetizer.NumPackets(), 1u);
    RtpPacketToSend packet(nullptr);
    // Set beforehand to show that NextPacket leaves it alone, unlike the video packetizers, which
    // decide the marker themselves.
    packet.SetMarker(true);
    ASSERT_TRUE(packetizer.NextPacket(&packet));
    EXPECT_EQ(ToBytes(packet.payload()), frame);
    EXPECT_TRUE(packet.Marker()) << "the sender's to set";
    EXPECT_FALSE(packetizer.NextPacket(&packet));
    // The frame has 101 bytes, one over the limit, so there are no packets.
    EXPECT_EQ(RtpPacketizerOpus(frame, Limits(100)).NumPackets(), 0u);
    // Small enough to send, but code 1 needs two equal frames and one byte cannot be halved, so
    // the framing check refuses it.
    EXPECT_EQ(RtpPacketizerOpus(Bytes{0x19, 1}, Limits(100)).NumPackets(), 0u);
}

}  // namespace
}  // namespace webrtc
