/*
 * Checks H.264 parsing at three levels: single bits and Exp-Golomb codes, NAL unit search and
 * unescaping, and the QP of the last slice in an access unit. The QP tests read recorded streams,
 * cut them at their delimiters and feed the units to a parser in stream order, since slices rely
 * on parameter sets from earlier input. The lower levels use small tables with hand-worked
 * results. Several cases cover input that ends early, where the code must report failure instead
 * of a made-up value.
 */
#include "kit/video/h264_bitstream_parser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "kit/video/bitstream_reader.h"
#include "kit/video/h264_common.h"

namespace webrtc {
namespace {

// Looks below the directory named by the environment variable, or below the working directory if
// it is unset. A file that cannot be opened records a test failure and yields an empty vector; the
// caller carries on.
std::vector<uint8_t> ReadFixture(const std::string& name) {
    const char* root = std::getenv("SONORIX_SOURCE_DIR");
    const std::string path = std::string(root ? root : ".") + "/kit/video/tests/data/" + name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Expects one decimal number per line, each ended by a newline: "26\n30\n" gives {26, 30}. A last
// line without a newline is ignored, and an empty line makes std::stoi throw.
std::vector<int> ReadQps(const std::string& name) {
    const std::vector<uint8_t> text = ReadFixture(name);
    std::vector<int> qps;
    std::string line;
    for (uint8_t c : text) {
        if (c == '\n') {
            qps.push_back(std::stoi(line));
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    return qps;
}

// Access units, each starting at its delimiter.
std::vector<std::vector<uint8_t>> SplitAccessUnits(const std::vector<uint8_t>& stream) {
    std::vector<size_t> starts;
    for (const auto& index : H264::FindNaluIndices(stream)) {
        if (H264::ParseNaluType(stream[index.payload_start_offset]) == H264::kAud) {
            // Cuts at the start code, not the payload, so that each unit remains a valid Annex B
            // stream.
            starts.push_back(index.start_offset);
        }
    }
    // The end of the stream closes the last unit. Without a delimiter this is the sole entry, and
    // the result is empty.
    starts.push_back(stream.size());
    std::vector<std::vector<uint8_t>> units;
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
        units.emplace_back(stream.begin() + starts[i], stream.begin() + starts[i + 1]);
    }
    return units;
}

TEST(H264BitstreamParserTest, LastSliceQpMatchesAnIndependentReader) {
    for (const char* name : {"h264_high_cabac", "h264_baseline", "h264_interlaced"}) {
        SCOPED_TRACE(name);
        const auto units = SplitAccessUnits(ReadFixture(std::string(name) + ".h264"));
        const auto qps = ReadQps(std::string(name) + ".qp");
        ASSERT_EQ(units.size(), qps.size());
        // One parser serves the whole stream, so that parameter sets from one unit remain
        // available to slices in later units.
        H264BitstreamParser parser;
        for (size_t i = 0; i < units.size(); ++i) {
            parser.ParseBitstream(units[i]);
            ASSERT_TRUE(parser.GetLastSliceQp()) << "access unit " << i;
            EXPECT_EQ(*parser.GetLastSliceQp(), qps[i]) << "access unit " << i;
        }
    }
}

TEST(H264BitstreamParserTest, SliceWithoutItsParameterSetsHasNoQp) {
    const auto units = SplitAccessUnits(ReadFixture("h264_baseline.h264"));
    ASSERT_GE(units.size(), 2u);
    H264BitstreamParser parser;
    parser.ParseBitstream(units[1]);  // a P slice before any SPS/PPS
    EXPECT_FALSE(parser.GetLastSliceQp());
    // The first unit brings the parameter sets, and the same parser then reports a QP: the failed
    // attempt did no lasting harm.
    parser.ParseBitstream(units[0]);
    EXPECT_TRUE(parser.GetLastSliceQp());
    // A later input without slices does not report the earlier QP again.
    const uint8_t aud_only[] = {0, 0, 0, 1, 0x09, 0xf0};
    parser.ParseBitstream(aud_only);
    EXPECT_FALSE(parser.GetLastSliceQp());
}

TEST(H264BitstreamParserTest, TruncatedInputNeverReportsAQp) {
    const auto units = SplitAccessUnits(ReadFixture("h264_high_cabac.h264"));
    ASSERT_FALSE(units.empty());
    const std::vector<uint8_t>& first = units[0];
    // Keep the parameter sets, cut the slice header short: no QP may be invented.
    const auto nalus = H264::FindNaluIndices(first);
    // Zero means not found; a real payload offset is at least 3, as a start code comes first.
    size_t slice_start = 0;
    for (const auto& n : nalus) {
        if (H264::ParseNaluType(first[n.payload_start_offset]) == H264::kIdr) {
            slice_start = n.payload_start_offset;
            break;
        }
    }
    ASSERT_GT(slice_start, 0u);
    // The cuts leave zero, one and two bytes of the slice NAL unit. A new parser each time keeps
    // one cut from affecting the next.
    for (size_t cut = slice_start; cut < slice_start + 3; ++cut) {
        H264BitstreamParser parser;
        parser.ParseBitstream(std::span<const uint8_t>(first.data(), cut));
        EXPECT_FALSE(parser.GetLastSliceQp()) << cut;
    }
}

// Expected entries give start code offset, payload offset and payload size. In the second row the
// four-byte start code puts the first payload at 4 with 2 bytes, and the next start code at 6 puts
// its payload at 9 with 1 byte.
TEST(H264CommonTest, FindNaluIndicesTable) {
    struct Case {
        std::vector<uint8_t> stream;
        std::vector<H264::NaluIndex> expected;
    };
    const Case cases[] = {
        {{0, 0, 1, 0x67, 0xaa}, {{0, 3, 2}}},
        {{0, 0, 0, 1, 0x67, 0xaa, 0, 0, 1, 0x68}, {{0, 4, 2}, {6, 9, 1}}},
        // The zero before a start code belongs to it, not to the payload before.
        {{0, 0, 1, 0x65, 0, 0, 0, 1, 0x41, 7}, {{0, 3, 1}, {4, 8, 2}}},
        // A start code in the last three bytes carries nothing and is not reported.
        {{0, 0, 1, 0x09, 0xf0, 0, 0, 1}, {{0, 3, 5}}},
        {{0, 0, 1}, {}},
        {{1, 2, 3, 4}, {}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        const auto found = H264::FindNaluIndices(c.stream);
        ASSERT_EQ(found.size(), c.expected.size());
        for (size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].start_offset, c.expected[i].start_offset);
            EXPECT_EQ(found[i].payload_start_offset, c.expected[i].payload_start_offset);
            EXPECT_EQ(found[i].payload_size, c.expected[i].payload_size);
        }
    }
}

// A 3 is dropped only after two zeros, even as the last byte, and the count of zeros then starts
// again. In {0, 0, 0, 3, 3} the first 3 goes and the second stays; in {0, 3, 0} nothing is
// removed.
TEST(H264CommonTest, ParseRbspRemovesEmulationPrevention) {
    const std::pair<std::vector<uint8_t>, std::vector<uint8_t>> cases[] = {
        {{0, 0, 3, 1}, {0, 0, 1}}, {{0, 0, 3, 0, 0, 3}, {0, 0, 0, 0}}, {{0, 3, 0}, {0, 3, 0}},
        {{5, 0, 0, 3}, {5, 0, 0}}, {{0, 0, 0, 3, 3}, {0, 0, 0, 3}},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(H264::ParseRbsp(in), out);
}

TEST(BitstreamReaderTest, ExpGolombTable) {
    // 1 -> 0, 010 -> 1, 011 -> 2, 00100 -> 3, 00111 -> 6; packed: 1 010 011 00100 00111 (+pad)
    const uint8_t bytes[] = {0b10100110, 0b01000011, 0b10000000};
    // A code's value is its bits read as a number, minus one: 00111 is 7, so 6. The last two codes
    // each cross a byte boundary.
    BitstreamReader reader(bytes);
    EXPECT_EQ(reader.ReadExponentialGolomb(), 0u);
    EXPECT_EQ(reader.ReadExponentialGolomb(), 1u);
    EXPECT_EQ(reader.ReadExponentialGolomb(), 2u);
    EXPECT_EQ(reader.ReadExponentialGolomb(), 3u);
    EXPECT_EQ(reader.ReadExponentialGolomb(), 6u);
    EXPECT_TRUE(reader.Ok());

    const uint8_t signed_bytes[] = {0b01001100, 0b10000000};  // 010 -> +1, 011 -> -1, 00100 -> +2
    // Signed codes map the unsigned values 1, 2, 3 to +1, -1, +2.
    BitstreamReader s(signed_bytes);
    EXPECT_EQ(s.ReadSignedExponentialGolomb(), 1);
    EXPECT_EQ(s.ReadSignedExponentialGolomb(), -1);
    EXPECT_EQ(s.ReadSignedExponentialGolomb(), 2);
    EXPECT_TRUE(s.Ok());
}

TEST(BitstreamReaderTest, ReadingPastTheEndFails) {
    const uint8_t zeros[8] = {};
    BitstreamReader reader(zeros);
    reader.ReadExponentialGolomb();  // 64 zero bits: no terminating one
    EXPECT_FALSE(reader.Ok());
    EXPECT_EQ(reader.ReadBits(1), 0u);

    const uint8_t one[] = {0xff};
    BitstreamReader short_reader(one);
    EXPECT_EQ(short_reader.ReadBits(8), 0xffu);
    // A failed read returns 0, which is also a valid value, so callers have to ask Ok() to tell
    // them apart. Reading exactly to the end, as above, still succeeds.
    EXPECT_EQ(short_reader.ReadBits(1), 0u);
    EXPECT_FALSE(short_reader.Ok());
}

}  // namespace
}  // namespace webrtc
