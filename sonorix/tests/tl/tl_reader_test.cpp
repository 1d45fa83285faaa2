/*
 * Fixes the reader's contract: little-endian integers, fixed-size arrays, and length-prefixed byte
 * strings padded to 4 bytes. A failed read returns an empty or zero value and leaves the reader
 * failed for good, so callers may fetch a whole record and check once at the end. finish() is true
 * when no read has failed and no bytes are left. The last test joins the reader to TlWriter.
 */
#include "tl/tl_reader.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tl/tl_writer.hpp"

namespace sonorix::tl {
namespace {

using ::testing::ElementsAre;

// The bytes fe ff ff ff give 0xfffffffe, which is -2 as a signed value. The 64-bit number has its
// top bit set to check the sign there too.
TEST(TlReader, ReadsLittleEndianIntegersAndFinishes) {
    const Bytes in{0x44, 0x33, 0x22, 0x11, 0xfe, 0xff, 0xff, 0xff, 0x08, 0x07,
                   0x06, 0x05, 0x04, 0x03, 0x02, 0x81, 2,    0,    0,    0};
    TlReader reader(in);
    EXPECT_EQ(reader.fetch_uint32(), 0x11223344u);
    EXPECT_EQ(reader.fetch_int32(), -2);
    EXPECT_EQ(reader.fetch_int64(), static_cast<std::int64_t>(0x8102030405060708ull));
    EXPECT_TRUE(reader.ok());
    // Asking too early gives false but does not mark the reader as failed, so the next fetch still
    // works.
    EXPECT_FALSE(reader.finish());
    EXPECT_EQ(reader.fetch_vector_size(), 2u);
    EXPECT_TRUE(reader.finish());
}

TEST(TlReader, PointerAndSizeFormReadsTheSameRange) {
    const Bytes in{1, 0, 0, 0, 2, 0, 0, 0};
    // The buffer has 8 bytes but the reader is given 4, so the second integer must stay out of
    // reach.
    TlReader reader(in.data(), 4);
    EXPECT_EQ(reader.fetch_uint32(), 1u);
    EXPECT_TRUE(reader.finish());
    EXPECT_EQ(reader.fetch_uint32(), 0u);
    EXPECT_FALSE(reader.ok());
}

TEST(TlReader, FixedSizeValuesAndRaw) {
    Bytes in(32 + 64 + 3);
    // Byte i holds i + 1, so a value shows where it came from: the key covers 1 to 32, the
    // signature 33 to 96 and the raw bytes 97 to 99.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::uint8_t>(i + 1);
    TlReader reader(in);
    const Int256 key = reader.fetch_int256();
    const Int512 signature = reader.fetch_int512();
    EXPECT_EQ(key[0], 1);
    EXPECT_EQ(key[31], 32);
    EXPECT_EQ(signature[0], 33);
    EXPECT_EQ(signature[63], 96);
    EXPECT_THAT(reader.fetch_raw(3), ElementsAre(97, 98, 99));
    EXPECT_TRUE(reader.finish());
}

TEST(TlReader, ZeroSizedReadsOfAnEmptyRangeSucceed) {
    TlReader reader(std::span<const std::uint8_t>{});
    EXPECT_TRUE(reader.fetch_raw(0).empty());
    EXPECT_TRUE(reader.finish());
    // Even an empty byte string needs its length byte, so this fails where fetch_raw(0) succeeded.
    // Both return an empty result; only ok() tells them apart.
    EXPECT_TRUE(reader.fetch_bytes().empty());
    EXPECT_FALSE(reader.ok());
}

TEST(TlReader, LongFormAcceptedForShortLength) {
    // 0xfe is followed by a 3-byte little-endian length, here 5. The 4 + 5 bytes are padded with 3
    // more to 12. The writer uses the short form for this length, so such input would not be
    // written back unchanged.
    const Bytes in{0xfe, 0x05, 0x00, 0x00, 1, 2, 3, 4, 5, 0, 0, 0};
    TlReader reader(in);
    EXPECT_THAT(reader.fetch_bytes(), ElementsAre(1, 2, 3, 4, 5));
    EXPECT_TRUE(reader.finish());
}

TEST(TlReader, PaddingIsSkippedWithoutBeingChecked) {
    // "hi" takes 1 + 2 bytes and one of padding, "x" takes 1 + 1 and two of padding. The nonzero
    // padding must have no effect.
    const Bytes in{2, 'h', 'i', 0x55, 1, 'x', 0xaa, 0xbb};
    TlReader reader(in);
    EXPECT_EQ(reader.fetch_string(), "hi");
    EXPECT_EQ(reader.fetch_string(), "x");
    EXPECT_TRUE(reader.finish());
}

TEST(TlReader, StringKeepsZeroBytes) {
    const Bytes in{3, 'a', 0, 'b'};
    TlReader reader(in);
    EXPECT_EQ(reader.fetch_string(), std::string("a\0b", 3));
    EXPECT_TRUE(reader.finish());
}

// Owns its bytes, so the reader can refer to them for the whole test.
struct MalformedCase {
    const char* name;
    Bytes input;
};

class TlReaderMalformedByteString : public ::testing::TestWithParam<MalformedCase> {};

// Covers a missing length, the unused first byte 255, and cuts in the long prefix, the data and
// the padding. Four data bytes need 1 + 4 + 3 = 8 in total, so even with all the data present,
// absent or short padding is an error.
TEST_P(TlReaderMalformedByteString, FailsAndStaysFailed) {
    TlReader reader(GetParam().input);
    EXPECT_TRUE(reader.fetch_bytes().empty());
    EXPECT_FALSE(reader.ok());
    EXPECT_FALSE(reader.finish());
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, TlReaderMalformedByteString,
    ::testing::Values(MalformedCase{"Empty", {}},
                      MalformedCase{"FirstByte255", {0xff, 0, 0, 0, 0, 0, 0, 0}},
                      MalformedCase{"LongPrefixCut", {0xfe, 0x01, 0x00}},
                      MalformedCase{"DataCut", {5, 1, 2, 3, 4}},
                      MalformedCase{"LongDataCut", {0xfe, 0x00, 0x01, 0x00, 1, 2, 3}},
                      MalformedCase{"PaddingMissingAtEnd", {4, 1, 2, 3, 4}},
                      MalformedCase{"PaddingCut", {4, 1, 2, 3, 4, 0, 0}}),
    [](const auto& info) { return info.param.name; });

TEST(TlReader, FailedFetchSticksForLaterFetches) {
    const Bytes in{1, 2, 3, 4, 5, 6, 7};
    TlReader reader(in);
    // Needs 8 bytes and finds 7.
    EXPECT_EQ(reader.fetch_int64(), 0);
    EXPECT_FALSE(reader.ok());
    // Four bytes are still there, yet nothing is read any more.
    EXPECT_EQ(reader.fetch_int32(), 0);
    EXPECT_EQ(reader.fetch_int256(), Int256{});
    EXPECT_EQ(reader.fetch_int512(), Int512{});
    EXPECT_TRUE(reader.fetch_raw(1).empty());
    EXPECT_TRUE(reader.fetch_string().empty());
    EXPECT_FALSE(reader.finish());
}

// One byte short in each case: 31 of 32, and 3 of 4. The result is zero or empty, with none of the
// available bytes handed out.
TEST(TlReader, ShortFixedSizeFetchesFail) {
    const Bytes in(31, 0x11);
    {
        TlReader reader(in);
        EXPECT_EQ(reader.fetch_int256(), Int256{});
        EXPECT_FALSE(reader.ok());
    }
    {
        TlReader reader(in);
        EXPECT_TRUE(reader.fetch_raw(32).empty());
        EXPECT_FALSE(reader.ok());
    }
    {
        TlReader reader(std::span<const std::uint8_t>(in.data(), 3));
        EXPECT_EQ(reader.fetch_uint32(), 0u);
        EXPECT_FALSE(reader.ok());
    }
}

TEST(TlReader, SetErrorFailsFinish) {
    const Bytes in{1, 0, 0, 0};
    TlReader reader(in);
    reader.fetch_uint32();
    // All input has been consumed by now, so finish() fails because of this call alone.
    reader.set_error();
    EXPECT_FALSE(reader.ok());
    EXPECT_FALSE(reader.finish());
}

TEST(TlReader, FinishIsFalseWithBytesLeft) {
    const Bytes in{1, 0, 0, 0, 9};
    TlReader reader(in);
    EXPECT_EQ(reader.fetch_uint32(), 1u);
    EXPECT_TRUE(reader.ok());
    EXPECT_FALSE(reader.finish());
}

TEST(TlReader, ByteStringsRoundTripAcrossTheLengthBoundary) {
    // The small lengths go through every padding size; those around 253 and 254 cross from the
    // one-byte length to the long form.
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 252u, 253u, 254u, 255u, 256u, 257u, 1000u}) {
        Bytes data(length);
        for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(i ^ 0x5a);
        TlWriter writer;
        writer.store_bytes(data);
        // A marker after the string: it reads back correctly only if the reader skipped exactly
        // the padding that was written.
        writer.store_u_int32(0xdeadbeef);
        const Bytes encoded = writer.result();
        TlReader reader(encoded);
        EXPECT_EQ(reader.fetch_bytes(), data) << length;
        EXPECT_EQ(reader.fetch_uint32(), 0xdeadbeefu) << length;
        EXPECT_TRUE(reader.finish()) << length;
    }
}

}  // namespace
}  // namespace sonorix::tl
