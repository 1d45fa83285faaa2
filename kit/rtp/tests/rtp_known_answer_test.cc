// Payload formats against what independent implementations make and read: aiortc (VP8
// descriptors, H.264 packetization, RTP packets with extensions, RTX) and the FFmpeg command line
// (RTP muxer output for H.264, VP8 and Opus). fixtures/make_rtp_vectors.py wrote the vectors.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "kit/rtp/rtp_format_opus.h"
#include "kit/rtp/rtp_format_vp8.h"
#include "kit/rtp/rtp_header_extensions.h"
#include "kit/rtp/rtp_video_frame_assembler.h"
#include "kit/rtp/rtx.h"
#include "kit/rtp/video_rtp_depacketizer_h264.h"
#include "kit/rtp/video_rtp_depacketizer_vp8.h"
#include "kit/video/h264_common.h"
#include "rtp_packetizer_test_util.h"

namespace webrtc {
namespace {

using test::Bytes;
using test::ToBytes;

// Loads recorded vectors from a text file and holds the kit's RTP code against them in both
// directions: recorded bytes are parsed and compared with the recorded result, and recorded input
// is packetized and compared with the recorded bytes. Records() keeps the parsed lines, Of() picks
// those of one kind in file order, and Hex() and HexList() turn their fields into bytes. The
// FFmpeg tests pair a list of packets with a list of frames by position, so the order of lines in
// the file matters. Where fragment sizes may differ, the comparison narrows to headers or to the
// packets that are not fragments.
struct Record {
    std::string kind;
    std::map<std::string, std::string> fields;
    // at() throws on a key the record does not have, so a misspelt or absent field fails the test
    // instead of reading as an empty string.
    const std::string& operator[](const std::string& key) const { return fields.at(key); }
    // Goes through int, so a field read this way has to be decimal and no larger than 2^31 - 1;
    // stoi throws otherwise.
    int Int(const std::string& key) const { return std::stoi(fields.at(key)); }
};

// Two digits make a byte, so "0aff" gives {0x0a, 0xff}. A lone "-" stands for no bytes, because an
// empty value would be hard to tell from a missing one in the file.
Bytes Hex(const std::string& text) {
    Bytes out;
    if (text == "-") return out;
    for (size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Splits at commas and keeps the order; an item "-" stays in the list as an empty entry, so
// positions still match those of a parallel list.
std::vector<Bytes> HexList(const std::string& text) {
    std::vector<Bytes> out;
    std::stringstream stream(text);
    for (std::string item; std::getline(stream, item, ',');) out.push_back(Hex(item));
    return out;
}

// Parsed on the first call and kept until the program ends. The vector is const after that, which
// is what lets Of() hand out pointers into it.
const std::vector<Record>& Records() {
    static const std::vector<Record> records = [] {
        std::vector<Record> out;
        // KIT_RTP_FIXTURES has to be defined by the build as a string with the directory. If the
        // file cannot be opened, the loop reads nothing and the list is empty, with no error here.
        std::ifstream in(std::string(KIT_RTP_FIXTURES) + "/rtp_vectors.txt");
        for (std::string line; std::getline(in, line);) {
            std::stringstream words(line);
            Record record;
            words >> record.kind;
            for (std::string word; words >> word;) {
                // Splits at the first '=' only, so a value may contain more of them. Words are
                // separated by white space, so a value cannot contain any.
                const size_t eq = word.find('=');
                record.fields[word.substr(0, eq)] = word.substr(eq + 1);
            }
            out.push_back(std::move(record));
        }
        return out;
    }();
    return records;
}

// Keeps the order of the file. The pointers refer to the static list and need no owner.
std::vector<const Record*> Of(const std::string& kind) {
    std::vector<const Record*> out;
    for (const Record& record : Records()) {
        if (record.kind == kind) out.push_back(&record);
    }
    return out;
}

// The tests that loop over records would pass without checking anything if their kind were absent,
// so an incomplete vector file has to fail here.
TEST(KnownAnswerTest, FixturesAreThere) {
    for (const char* kind : {"vp8_descriptor", "vp8_parse", "h264_packetize", "rtp_packet", "rtx",
                             "extension_block", "ffmpeg_h264_frame", "ffmpeg_h264_packet",
                             "ffmpeg_vp8_frame", "ffmpeg_vp8_packet", "ffmpeg_opus_frame",
                             "ffmpeg_opus_packet"}) {
        EXPECT_FALSE(Of(kind).empty()) << kind;
    }
}

// Covers the fields that both VP8 record kinds share; non_reference is left at its default, and
// the parse test sets it from its own field.
RTPVideoHeaderVP8 Vp8Fields(const Record& r) {
    RTPVideoHeaderVP8 vp8;
    vp8.partition_id = r.Int("pid");
    vp8.beginning_of_partition = r.Int("s") == 1;
    vp8.picture_id = static_cast<int16_t>(r.Int("picture_id"));
    vp8.tl0_pic_idx = static_cast<int16_t>(r.Int("tl0"));
    // The index is unsigned here, so a negative number in the record has to be mapped to the
    // "none" constant by hand; the signed fields above and below take theirs unchanged.
    vp8.temporal_idx = r.Int("tid") < 0 ? kNoTemporalIdx : static_cast<uint8_t>(r.Int("tid"));
    vp8.layer_sync = r.Int("y") == 1;
    vp8.key_idx = static_cast<int8_t>(r.Int("keyidx"));
    return vp8;
}

TEST(KnownAnswerTest, Vp8DescriptorsAsAiortcWritesThem) {
    for (const Record* r : Of("vp8_descriptor")) {
        const Bytes bytes = Hex((*r)["bytes"]);  // the descriptor and one payload byte
        const RTPVideoHeaderVP8 expected = Vp8Fields(*r);
        RTPVideoHeader header;
        // The parser returns the offset of the payload, and with one payload byte at the end that
        // is the size less one.
        ASSERT_EQ(VideoRtpDepacketizerVp8::ParseRtpPayload(bytes, &header), bytes.size() - 1)
            << (*r)["bytes"];
        EXPECT_EQ(std::get<RTPVideoHeaderVP8>(header.video_type_header), expected) << (*r)["bytes"];
        // aiortc writes picture ids under 128 in the 7-bit form; ours are always 15-bit.
        if (expected.picture_id >= 0 && expected.picture_id < 128) continue;
        // WriteDescriptor returns how much of this buffer it filled, and the recorded payload byte
        // is left out of the comparison.
        uint8_t written[RtpPacketizerVp8::kMaxDescriptorSize];
        const size_t size = RtpPacketizerVp8::WriteDescriptor(expected, expected.beginning_of_partition, written);
        EXPECT_EQ(Bytes(written, written + size), Bytes(bytes.begin(), bytes.end() - 1)) << (*r)["bytes"];
    }
}

TEST(KnownAnswerTest, Vp8DescriptorsAsAiortcReadsThem) {
    for (const Record* r : Of("vp8_parse")) {
        const Bytes bytes = Hex((*r)["bytes"]);
        RTPVideoHeader header;
        // Here the payload's length varies, so the descriptor's size comes from the record.
        ASSERT_EQ(VideoRtpDepacketizerVp8::ParseRtpPayload(bytes, &header),
                  static_cast<size_t>(r->Int("size")))
            << (*r)["bytes"];
        RTPVideoHeaderVP8 expected = Vp8Fields(*r);
        expected.non_reference = r->Int("n") == 1;
        EXPECT_EQ(std::get<RTPVideoHeaderVP8>(header.video_type_header), expected) << (*r)["bytes"];
    }
}

TEST(KnownAnswerTest, H264PacketsOfAiortc) {
    for (const Record* r : Of("h264_packetize")) {
        const Bytes frame = Hex((*r)["frame"]);
        const std::vector<Bytes> theirs = HexList((*r)["packets"]);
        const std::vector<Bytes> depayloaded = HexList((*r)["depayloaded"]);
        // Both lists are walked with one index below, so they have to be equally long.
        ASSERT_EQ(theirs.size(), depayloaded.size());
        // Ours reads theirs into what theirs reads back, unit for unit.
        Bytes joined;
        for (size_t i = 0; i < theirs.size(); ++i) {
            // A new depacketizer for each packet: the expected bytes are recorded per packet, so
            // each has to be readable without state from the one before.
            VideoRtpDepacketizerH264 depacketizer;
            const auto parsed = depacketizer.Parse(CopyOnWriteBuffer(theirs[i]));
            ASSERT_TRUE(parsed);
            EXPECT_EQ(ToBytes(parsed->video_payload.view()), depayloaded[i]);
            joined.insert(joined.end(), depayloaded[i].begin(), depayloaded[i].end());
        }
        // Checks the vectors themselves: the pieces put together have to be the frame that is
        // packetized next.
        EXPECT_EQ(joined, frame);
        // With aiortc's payload limit, ours makes the same aggregates and single units, and
        // fragments the same units (sizes are ours to choose).
        PayloadSizeLimits limits;
        limits.max_payload_len = 1300;
        auto packetizer = RtpPacketizer::Create(kVideoCodecH264, frame, limits, RTPVideoHeader());
        ASSERT_NE(packetizer, nullptr);
        const auto ours = test::MakePackets(*packetizer);
        // Has to stop the test on a mismatch, since the loop indexes theirs by our count.
        ASSERT_EQ(ours.size(), theirs.size());
        for (size_t i = 0; i < ours.size(); ++i) {
            const Bytes payload = ToBytes(ours[i].payload());
            // The low five bits of the first byte are the NAL unit type, and 28 is FU-A. Its first
            // two bytes hold the NRI, the start and end bits and the original type, so the first
            // and last fragment must fall on the same packets even where the cuts differ.
            if ((payload[0] & 0x1f) == 28) {
                EXPECT_EQ(Bytes(payload.begin(), payload.begin() + 2),
                          Bytes(theirs[i].begin(), theirs[i].begin() + 2));
            } else {
                EXPECT_EQ(payload, theirs[i]);
            }
        }
    }
}

TEST(KnownAnswerTest, RtpPacketAndRtxAsAiortcBuildsThem) {
    // Only the first record is used. The ids come from it, but the other values are written out
    // here and have to match what fixtures/make_rtp_vectors.py put into the packet.
    const Record& packet_record = *Of("rtp_packet").front();
    RtpHeaderExtensionMap map;
    ASSERT_TRUE(map.RegisterByType(packet_record.Int("level_id"), kRtpExtensionAudioLevel));
    ASSERT_TRUE(map.RegisterByType(packet_record.Int("mid_id"), kRtpExtensionMid));
    RtpPacketToSend packet(&map);
    packet.SetMarker(true);
    packet.SetPayloadType(111);
    packet.SetSequenceNumber(0xfffe);
    packet.SetTimestamp(0x12345678);
    packet.SetSsrc(0xdeadbeef);
    const uint32_t csrcs[] = {5, 6};
    // From here on the parts are set in the order in which they lie in the packet: CSRCs,
    // extensions, payload, padding.
    ASSERT_TRUE(packet.SetCsrcs(csrcs));
    ASSERT_TRUE(packet.SetExtension<test::RawExtension<kRtpExtensionMid>>(Bytes{'a', 'b'}));
    ASSERT_TRUE(packet.SetExtension<AudioLevelExtension>(true, 42));
    Bytes payload(39);
    // Bytes 1 to 39, different from each other, so a shifted payload shows up in the comparison.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i + 1);
    ASSERT_TRUE(packet.SetPayload(payload));
    ASSERT_TRUE(packet.SetPadding(4));
    EXPECT_EQ(ToBytes(packet.data()), Hex(packet_record["bytes"]));

    const Record& rtx_record = *Of("rtx").front();
    // The pair maps payload type 111, set on the packet above, to the RTX payload type; the last
    // argument is the sequence number the RTX stream starts with.
    RtxSender sender(static_cast<uint32_t>(rtx_record.Int("rtx_ssrc")),
                     {{111, static_cast<uint8_t>(rtx_record.Int("rtx_pt"))}},
                     static_cast<uint16_t>(rtx_record.Int("rtx_seq")));
    const auto rtx = sender.Wrap(packet);
    ASSERT_TRUE(rtx);
    // An RTX payload starts with the original sequence number, so 0xfffe from above is part of
    // these bytes.
    EXPECT_EQ(ToBytes(rtx->data()), Hex(rtx_record["bytes"]));
}

TEST(KnownAnswerTest, ExtensionBlocksAsAiortcPacksThem) {
    // The type goes by position, not by id: the first element of a record is an audio level, the
    // second a MID, and a third would stop at the ASSERT_LT below.
    const RTPExtensionType types[] = {kRtpExtensionAudioLevel, kRtpExtensionMid};
    for (const Record* r : Of("extension_block")) {
        RtpHeaderExtensionMap map;
        RtpPacketToSend packet(&map);
        std::stringstream elements((*r)["elements"]);
        size_t index = 0;
        for (std::string element; std::getline(elements, element, ','); ++index) {
            // An element is a decimal id, a colon and the value in hex, such as "3:ab".
            const size_t colon = element.find(':');
            const int id = std::stoi(element.substr(0, colon));
            const Bytes value = Hex(element.substr(colon + 1));
            ASSERT_LT(index, std::size(types));
            // The packet was created while the map was still empty, so this relies on it seeing
            // ids that are registered later.
            ASSERT_TRUE(map.RegisterByType(id, types[index]));
            const bool set = index == 0
                                 ? packet.SetExtension<test::RawExtension<kRtpExtensionAudioLevel>>(value)
                                 : packet.SetExtension<test::RawExtension<kRtpExtensionMid>>(value);
            ASSERT_TRUE(set) << (*r)["elements"];
        }
        // No CSRCs are set, so the extension block starts right after the 12 fixed bytes: two of
        // profile, two of length, then the elements.
        const auto header = packet.data().subspan(12, packet.headers_size() - 12);
        EXPECT_EQ(header[0] << 8 | header[1], r->Int("profile")) << (*r)["elements"];
        // Skips profile and length; the recorded bytes are the elements with their padding.
        EXPECT_EQ(ToBytes(header.subspan(4)), Hex((*r)["bytes"])) << (*r)["elements"];
    }
}

std::vector<RtpPacket> FfmpegPackets(const std::string& codec) {
    std::vector<RtpPacket> packets;
    for (const Record* r : Of("ffmpeg_" + codec + "_packet")) {
        RtpPacket packet;
        // EXPECT, because ASSERT cannot be used in a function that returns a value; a packet that
        // fails to parse is still added, which keeps the positions aligned.
        EXPECT_TRUE(packet.Parse(Hex((*r)["bytes"])));
        packets.push_back(packet);
    }
    return packets;
}

std::vector<Bytes> FfmpegFrames(const std::string& codec) {
    std::vector<Bytes> frames;
    for (const Record* r : Of("ffmpeg_" + codec + "_frame")) frames.push_back(Hex((*r)["bytes"]));
    return frames;
}

// The frame with every NAL unit behind a four-byte start code.
Bytes WithLongStartCodes(const Bytes& frame) {
    Bytes out;
    // The indices point past each start code, whether it has three bytes or four, so only the
    // units are copied. The assembler's output has the long form throughout, and this makes the
    // muxer's input comparable.
    for (const auto& index : H264::FindNaluIndices(frame)) {
        out.insert(out.end(), {0, 0, 0, 1});
        out.insert(out.end(), frame.begin() + static_cast<std::ptrdiff_t>(index.payload_start_offset),
                   frame.begin() + static_cast<std::ptrdiff_t>(index.payload_start_offset + index.payload_size));
    }
    return out;
}

// Feeds the packets in the given order to one assembler and collects whatever each insertion
// completes. The recorded stream has no gaps, so a request for a key frame at any point is a
// failure.
std::vector<RtpVideoFrameAssembler::AssembledFrame> Assemble(VideoCodecType codec,
                                                            const std::vector<RtpPacket>& packets) {
    RtpVideoFrameAssembler assembler(codec);
    std::vector<RtpVideoFrameAssembler::AssembledFrame> frames;
    for (const RtpPacket& packet : packets) {
        auto result = assembler.InsertPacket(packet);
        EXPECT_FALSE(result.key_frame_needed);
        for (auto& frame : result.frames) frames.push_back(std::move(frame));
    }
    return frames;
}

TEST(KnownAnswerTest, H264FromTheFfmpegMuxer) {
    const auto packets = FfmpegPackets("h264");
    const auto expected = FfmpegFrames("h264");
    const auto frames = Assemble(kVideoCodecH264, packets);
    ASSERT_EQ(frames.size(), expected.size());
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& image = frames[i].image;
        EXPECT_EQ(ToBytes({image.data(), image.size()}), WithLongStartCodes(expected[i])) << "frame " << i;
        const bool key = i % 2 == 0;  // keyint=2
        EXPECT_EQ(image._frameType, key ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta);
        // The size is expected on key frames only; delta frames leave it at 0.
        EXPECT_EQ(image._encodedWidth, key ? 96u : 0u);
        EXPECT_EQ(image._encodedHeight, key ? 64u : 0u);
    }
    // Ours, at the muxer's packet size: the same SPS/PPS aggregate and single NAL unit packets
    // (FU-A fragment sizes are the packetizer's choice).
    size_t at = 0;
    // The position in the packet list carries over from frame to frame; each round takes the
    // packets up to and including the one with the marker bit.
    for (const Bytes& frame : expected) {
        PayloadSizeLimits limits;
        // The muxer's 400 bytes include the 12-byte RTP header, while our limit is for the payload
        // alone, hence 388.
        limits.max_payload_len = 400 - 12;
        auto packetizer = RtpPacketizer::Create(kVideoCodecH264, frame, limits, RTPVideoHeader());
        ASSERT_NE(packetizer, nullptr);
        std::vector<Bytes> theirs;
        for (; at < packets.size(); ++at) {
            theirs.push_back(ToBytes(packets[at].payload()));
            if (packets[at].Marker()) {
                // The break skips the loop's own increment, so without this the next frame would
                // begin with this frame's last packet.
                ++at;
                break;
            }
        }
        for (const auto& packet : test::MakePackets(*packetizer)) {
            Bytes payload = ToBytes(packet.payload());
            if ((payload[0] & 0x1f) == 28) continue;
            // The muxer gives an aggregate NRI 0; RFC 6184 5.7.1 asks for the highest of its
            // units', which ours has.
            if ((payload[0] & 0x1f) == 24) {
                // 0x78 is NRI 3 with type 24. It is checked first and then replaced by 0x18, NRI 0
                // with the same type, so that the rest of the aggregate can be compared byte for
                // byte.
                EXPECT_EQ(payload[0], 0x78);
                payload[0] = 0x18;
            }
            // Searched for anywhere in the frame, because a different number of fragments would
            // shift the positions.
            EXPECT_NE(std::find(theirs.begin(), theirs.end(), payload), theirs.end())
                << "type " << (payload[0] & 0x1f);
        }
    }
}

TEST(KnownAnswerTest, Vp8FromTheFfmpegMuxer) {
    const auto packets = FfmpegPackets("vp8");
    const auto expected = FfmpegFrames("vp8");
    const auto frames = Assemble(kVideoCodecVP8, packets);
    ASSERT_EQ(frames.size(), expected.size());
    size_t at = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& image = frames[i].image;
        EXPECT_EQ(ToBytes({image.data(), image.size()}), expected[i]) << "frame " << i;
        const bool key = i % 2 == 0;  // -g 2
        EXPECT_EQ(image._frameType, key ? VideoFrameType::kVideoFrameKey : VideoFrameType::kVideoFrameDelta);
        EXPECT_EQ(image._encodedWidth, key ? 96u : 0u);
        EXPECT_EQ(image._encodedHeight, key ? 64u : 0u);
        // Ours with the muxer's picture id: the same descriptors on every packet, and the same
        // packets where the frame fits in one.
        RTPVideoHeader header;
        // Taken from the assembled frame, so that our packetizer starts from the picture id the
        // muxer chose.
        RTPVideoHeaderVP8 vp8 = std::get<RTPVideoHeaderVP8>(frames[i].video_header.video_type_header);
        // With this cleared, the start bit in the first packet's descriptor has to come from the
        // packetizer and not from the copied header.
        vp8.beginning_of_partition = false;
        header.video_type_header = vp8;
        PayloadSizeLimits limits;
        limits.max_payload_len = 400 - 12;
        auto packetizer = RtpPacketizer::Create(kVideoCodecVP8, expected[i], limits, header);
        ASSERT_NE(packetizer, nullptr);
        const auto ours = test::MakePackets(*packetizer);
        // Both ends are included: first 10 and last 12 are 3 packets.
        const size_t theirs = frames[i].last_seq_num - frames[i].first_seq_num + 1u;
        ASSERT_EQ(ours.size(), theirs);
        // The packet position runs on across frames; it stays in step because the counts were just
        // found equal.
        for (size_t k = 0; k < ours.size(); ++k, ++at) {
            const Bytes mine = ToBytes(ours[k].payload());
            const Bytes their = ToBytes(packets[at].payload());
            if (ours.size() == 1) {
                EXPECT_EQ(mine, their);
            }
            // Four bytes are the descriptor with a 15-bit picture id: the first byte, the
            // extension flags and two for the id. What follows depends on where the frame was cut.
            EXPECT_EQ(Bytes(mine.begin(), mine.begin() + 4), Bytes(their.begin(), their.begin() + 4));
            EXPECT_EQ(ours[k].Marker(), packets[at].Marker());
        }
    }
}

TEST(KnownAnswerTest, OpusFromTheFfmpegMuxer) {
    const auto packets = FfmpegPackets("opus");
    const auto expected = FfmpegFrames("opus");
    // One packet carries one Opus frame, so a single index serves both lists.
    ASSERT_EQ(packets.size(), expected.size());
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(ToBytes(packets[i].payload()), expected[i]);
        const auto info = ParseOpusPacket(packets[i].payload());
        ASSERT_TRUE(info);
        // 960 samples of the 48 kHz RTP clock are 20 ms, and the timestamps below have to advance
        // by the same amount.
        EXPECT_EQ(info->duration(), 960);
        if (i > 0) {
            // Unsigned subtraction, so the difference also holds where the 32-bit timestamp wraps.
            EXPECT_EQ(packets[i].Timestamp() - packets[i - 1].Timestamp(), 960u);
        }
        PayloadSizeLimits limits;
        RtpPacketizerOpus packetizer(expected[i], limits);
        // No extension map is needed, as only the payload is compared.
        RtpPacketToSend packet(nullptr);
        ASSERT_TRUE(packetizer.NextPacket(&packet));
        EXPECT_EQ(ToBytes(packet.payload()), ToBytes(packets[i].payload()));
    }
}

}  // namespace
}  // namespace webrtc
