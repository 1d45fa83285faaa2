// The small readers under the part parsers: in-memory I/O, Base64, channel updates, samples.
#include <gtest/gtest.h>

#include <limits>
#include <wrtc/interfaces/mtproto/audio_streaming_part_internal.hpp>
#include <wrtc/interfaces/mtproto/avio_context_impl.hpp>

#include "base64.hpp"
#include "demuxer.hpp"
#include "ffmpeg.hpp"
#include "part_fixtures.hpp"

namespace wrtc::interfaces::mtproto {
namespace {

using Internal = AudioStreamingPartInternal;
using testing::Bytes;

// The callbacks are called directly, with the context itself as the opaque pointer. A read longer
// than what is left comes back short (6 of the 16 bytes asked for), and the next one gives
// AVERROR_EOF, not 0.
TEST(AVIOContextImpl, ReadsAndSeeksWithinTheData) {
    AVIOContextImpl io(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    ASSERT_NE(io.get_context(), nullptr);
    uint8_t buffer[16] = {};
    EXPECT_EQ(AVIOContextImpl::read(&io, buffer, 4), 4);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[3], 4);
    // AVSEEK_SIZE is a question, not a move: it returns the total of 10 while the position stays
    // at 4, so the next read starts with the byte 5.
    EXPECT_EQ(AVIOContextImpl::seek(&io, 0, AVSEEK_SIZE), 10);
    EXPECT_EQ(AVIOContextImpl::read(&io, buffer, 16), 6) << "the size query leaves the position";
    EXPECT_EQ(buffer[0], 5);
    EXPECT_EQ(AVIOContextImpl::read(&io, buffer, 16), AVERROR_EOF);

    struct Case {
        int64_t offset;
        int64_t position;
        int readable;
    };
    // Targets are clamped to 0..10, so -5 lands on 0 and 500 on 10. Seeking to the end succeeds;
    // the read after it is what reports the end. Each case seeks from the start of the data, so
    // the end reached by the case before has no effect on it.
    for (const Case c : {Case{3, 3, 7}, Case{-5, 0, 10}, Case{10, 10, 0}, Case{500, 10, 0}}) {
        EXPECT_EQ(AVIOContextImpl::seek(&io, c.offset, SEEK_SET), c.position) << c.offset;
        const int read = AVIOContextImpl::read(&io, buffer, 16);
        EXPECT_EQ(read, c.readable ? c.readable : AVERROR_EOF) << c.offset;
    }
}

TEST(Base64Lenient, AcceptsWhitespaceAndMissingPadding) {
    struct Case {
        const char* text;
        std::optional<Bytes> expected;
    };
    // Four characters carry three bytes. A rest of two or three characters still gives one or two
    // bytes without padding, but a rest of one holds just six bits, so "AQIDB" is refused. Data
    // after padding is refused too, while empty text is a valid empty result and not nullopt.
    const std::vector<Case> cases = {
        {"", Bytes{}},
        {"AQID", Bytes{1, 2, 3}},
        {"AQIDBA==", Bytes{1, 2, 3, 4}},
        {"AQIDBA", Bytes{1, 2, 3, 4}},
        {"AQIDBAU", Bytes{1, 2, 3, 4, 5}},
        {" AQ\nID\tBA = = ", Bytes{1, 2, 3, 4}},
        {"+/+/", Bytes{0xfb, 0xff, 0xbf}},
        {"AQIDB", std::nullopt},
        {"AQ*D", std::nullopt},
        {"AQ==AQ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_base64_lenient(c.text), c.expected) << c.text;
}

TEST(ChannelUpdates, ParsedOnlyWhenComplete) {
    const Bytes full = testing::channel_updates({{0, 0, 11}, {50, 0, 22}});
    size_t offset = 0;
    const auto updates = Internal::parse_channel_updates(full, offset);
    const std::vector<Internal::ChannelUpdate> expected = {{0, 0, 11}, {50, 0, 22}};
    EXPECT_EQ(updates, expected);
    EXPECT_EQ(offset, full.size());

    // Each shorter prefix, the empty one included, must give nothing. That covers cuts behind the
    // first record, where one whole update could be read: the parser returns the full list or none
    // of it.
    for (size_t size = 0; size < full.size(); ++size) {
        const Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(size));
        size_t at = 0;
        EXPECT_TRUE(Internal::parse_channel_updates(cut, at).empty()) << size;
    }
    Bytes negative;
    testing::put_int32(negative, 0);
    // The second value is the record count. A negative one must not be turned into a huge unsigned
    // size.
    testing::put_int32(negative, -3);
    size_t at = 0;
    EXPECT_TRUE(Internal::parse_channel_updates(negative, at).empty());
    // A huge count over a few records ends at the data, without reserving the count.
    Bytes huge;
    testing::put_int32(huge, 0);
    testing::put_int32(huge, std::numeric_limits<int32_t>::max());
    testing::put_int32(huge, 1);
    at = 0;
    EXPECT_TRUE(Internal::parse_channel_updates(huge, at).empty());
    // Full-range ssrcs survive the signed reading.
    const Bytes high = testing::channel_updates({{1, 2, 0xfffffffeu}});
    at = 0;
    // Read as a signed value, 0xfffffffe is -2, and the conversion back to uint32_t restores it
    // modulo 2^32. at(0) throws on an empty result, so a failed parse fails the test instead of
    // reading out of bounds.
    EXPECT_EQ(Internal::parse_channel_updates(high, at).at(0).ssrc, 0xfffffffeu);
}

TEST(SampleFloatToInt16, RoundsToEvenAndSaturates) {
    // The expected values fit a scale of 32767: 0.5 gives 16383.5, a tie that goes to the even
    // 16384. 1.5 would be 49150 and saturates. The negative limit is -32768, though -1.0 reaches
    // only -32767. NaN needs a defined result of its own, as C++ leaves its conversion to an
    // integer undefined.
    const std::vector<std::pair<float, int16_t>> cases = {
        {1.0f, 32767},
        {-1.0f, -32767},
        {1.5f, 32767},
        {-1.5f, -32768},
        {0.5f, 16384},
        {-0.5f, -16384},
        {0.0f, 0},
        {std::numeric_limits<float>::infinity(), 32767},
        {std::numeric_limits<float>::quiet_NaN(), 0},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Internal::sample_float_to_int16(in), out) << in;
}

TEST(TextReaders, MaskAndEndpointList) {
    // Leading blanks are skipped and reading stops at the first character that is no digit. Text
    // without leading digits gives 0, which a caller cannot tell from a real "0".
    const std::vector<std::pair<std::string, uint32_t>> numbers = {
        {"5", 5}, {"4294967295", 4294967295u}, {" 12", 12}, {"7x", 7}, {"x7", 0}, {"", 0}};
    for (const auto& [text, value] : numbers) {
        EXPECT_EQ(Internal::string_to_uint32(text), value) << text;
    }
    // Empty fields at the front and between two separators are kept, but a separator at the end
    // opens no further field, and empty text gives an empty list.
    const std::vector<std::pair<std::string, std::vector<std::string>>> lists = {
        {"a b", {"a", "b"}},  {" a", {"", "a"}}, {"a  b", {"a", "", "b"}},
        {"a b ", {"a", "b"}}, {"", {}},
    };
    for (const auto& [text, ids] : lists) {
        std::vector<std::string> out;
        Internal::split_string(text, ' ', out);
        EXPECT_EQ(out, ids) << "'" << text << "'";
    }
}

TEST(StreamDuration, RangeChecked) {
    struct Case {
        AVRational timeBase;
        int64_t duration;
        int32_t expected;
    };
    // 48312 ticks at 1/48000 are 1006.5 ms and give 1006. Unset or negative durations and time
    // bases with a zero or negative part give 0. Results beyond int32_t saturate: the largest
    // int64_t count of seconds would already overflow when multiplied by 1000 in 64 bits.
    const std::vector<Case> cases = {
        {{1, 48000}, 48000, 1000},
        {{1, 48000}, 48312, 1006},
        {{1, 48000}, AV_NOPTS_VALUE, 0},
        {{1, 48000}, -48000, 0},
        {{1, 0}, 1000, 0},
        {{-1, 1000}, 1000, 0},
        {{1, 1}, std::numeric_limits<int64_t>::max(), std::numeric_limits<int32_t>::max()},
        {{1000000, 1}, 1 << 30, std::numeric_limits<int32_t>::max()},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(stream_duration_ms(c.timeBase, c.duration), c.expected)
            << c.timeBase.num << "/" << c.timeBase.den << " x " << c.duration;
    }
}

}  // namespace
}  // namespace wrtc::interfaces::mtproto
