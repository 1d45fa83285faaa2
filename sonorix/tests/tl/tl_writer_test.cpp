/*
 * Pins the byte layout that TlWriter produces by comparing the buffer from result() with bytes
 * spelled out by hand. Store calls append in call order, so one writer can check several values at
 * once. Taking the result also empties the writer, which is why the byte string test keeps it in a
 * local before looking at it repeatedly. Byte strings get a parameterised suite because their
 * prefix changes form with length and their total is padded to a multiple of four.
 */
#include "tl/tl_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace sonorix::tl {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(TlWriter, IntegersAreLittleEndian) {
    TlWriter writer;
    writer.store_u_int32(0x11223344);
    writer.store_int32(-2);
    writer.store_int64(0x0102030405060708);
    writer.store_vector_size(3);
    EXPECT_THAT(writer.result(), ElementsAre(0x44, 0x33, 0x22, 0x11, 0xfe, 0xff, 0xff, 0xff, 0x08,
                                             0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 3, 0, 0, 0));
}

TEST(TlWriter, SignedAndUnsignedShareBitPatterns) {
    TlWriter a;
    TlWriter b;
    // Both calls must emit b6 c2 a8 a1: the sign only affects how the caller spells the value, not
    // the bytes.
    a.store_int32(-1582775626);  // 0xa1a8c2b6 as unsigned
    b.store_u_int32(0xa1a8c2b6);
    EXPECT_EQ(a.result(), b.result());
    TlWriter c;
    c.store_int64(-1);
    EXPECT_EQ(c.result(), Bytes(8, 0xff));
}

TEST(TlWriter, FixedSizeValuesAreWrittenAsHeld) {
    Int256 key{};
    Int512 signature{};
    // Rising bytes here and falling ones in the signature make a reversed or swapped value show
    // up, unlike a uniform fill.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    for (std::size_t i = 0; i < signature.size(); ++i)
        signature[i] = static_cast<std::uint8_t>(200 - i);
    TlWriter writer;
    writer.store_int256(key);
    writer.store_int512(signature);
    // Raw bytes get neither a length prefix nor padding, so the buffer ends right after the 7, off
    // a four-byte boundary.
    writer.store_raw(Bytes{9, 8, 7});
    Bytes expected(key.begin(), key.end());
    expected.insert(expected.end(), signature.begin(), signature.end());
    expected.insert(expected.end(), {9, 8, 7});
    EXPECT_EQ(writer.result(), expected);
}

struct ByteStringCase {
    std::size_t length;
    std::size_t encoded_size;
    Bytes prefix;
};

class TlWriterByteString : public ::testing::TestWithParam<ByteStringCase> {};

TEST_P(TlWriterByteString, LengthPrefixDataAndPadding) {
    const auto& c = GetParam();
    Bytes data(c.length);
    // The pattern repeats only after 256 bytes, so data shifted by a few positions cannot match.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    TlWriter writer;
    writer.store_bytes(data);
    const Bytes out = writer.result();
    // Must stop the test on a mismatch, because the comparisons below index into the output by the
    // expected sizes.
    ASSERT_EQ(out.size(), c.encoded_size);
    EXPECT_EQ(out.size() % 4, 0u);
    EXPECT_TRUE(std::equal(c.prefix.begin(), c.prefix.end(), out.begin()));
    EXPECT_TRUE(std::equal(data.begin(), data.end(), out.begin() + c.prefix.size()));
    for (std::size_t i = c.prefix.size() + c.length; i < out.size(); ++i) {
        EXPECT_EQ(out[i], 0) << "padding byte " << i;
    }
}

// Up to 253 the length takes one byte; from 254 on it is 0xfe plus three little-endian bytes. For
// 0x12345 that gives 4 + 0x12345 = 0x12349 bytes, padded to 0x1234c. At 256 the sum is already
// 260, so no padding follows. The last case is the longest string accepted, its length 0xffffff
// filling all three bytes.
INSTANTIATE_TEST_SUITE_P(
    Lengths, TlWriterByteString,
    ::testing::Values(
        ByteStringCase{0, 4, {0}}, ByteStringCase{1, 4, {1}}, ByteStringCase{2, 4, {2}},
        ByteStringCase{3, 4, {3}}, ByteStringCase{4, 8, {4}}, ByteStringCase{253, 256, {253}},
        ByteStringCase{254, 260, {0xfe, 0xfe, 0x00, 0x00}},
        ByteStringCase{255, 260, {0xfe, 0xff, 0x00, 0x00}},
        ByteStringCase{256, 260, {0xfe, 0x00, 0x01, 0x00}},
        ByteStringCase{0x12345, 0x1234c, {0xfe, 0x45, 0x23, 0x01}},
        ByteStringCase{kMaxByteStringSize - 1, kMaxByteStringSize + 4, {0xfe, 0xff, 0xff, 0xff}}));

TEST(TlWriter, EmptyByteStringIsFourZeroBytes) {
    TlWriter writer;
    writer.store_bytes({});
    EXPECT_THAT(writer.result(), ElementsAre(0, 0, 0, 0));
}

TEST(TlWriter, StringUsesByteStringEncodingWithoutTerminator) {
    TlWriter writer;
    // The explicit count keeps the embedded zero; built from the literal alone, the string would
    // end after the a.
    writer.store_string(std::string("a\0b", 3));
    EXPECT_THAT(writer.result(), ElementsAre(3, 'a', 0, 'b'));
}

TEST(TlWriter, RefusesByteStringsTheFormatCannotCarry) {
    TlWriter writer;
    writer.store_u_int32(7);
    // One byte longer than the largest accepted case, so its length no longer fits in three bytes.
    const Bytes huge(kMaxByteStringSize);
    EXPECT_THROW(writer.store_bytes(huge), std::length_error);
    // Nothing of the refused string was appended.
    EXPECT_THAT(writer.result(), ElementsAre(7, 0, 0, 0));
}

TEST(TlWriter, ResultMovesTheBufferOutAndStartsAnew) {
    TlWriter writer;
    writer.store_u_int32(1);
    EXPECT_THAT(writer.result(), ElementsAre(1, 0, 0, 0));
    EXPECT_TRUE(writer.result().empty());
    writer.store_u_int32(2);
    EXPECT_THAT(writer.result(), ElementsAreArray({2, 0, 0, 0}));
}

}  // namespace
}  // namespace sonorix::tl
