/*
 * Pins down the behaviour of the copy-on-write buffer and of the byte reader and writer. The
 * buffer tests compare data pointers to tell shared storage from copied storage, and check that a
 * change to one copy never shows in another. The writer and reader tests use fixed byte sequences,
 * so a matching mistake in both directions would still be caught, and they check that a failed
 * read consumes nothing.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kit/base/byte_buffer.h"
#include "kit/base/copy_on_write_buffer.h"

namespace webrtc {
namespace {

// Copies the contents out through the const data(), which the tests rely on not to unshare the
// buffer.
std::vector<uint8_t> Bytes(const CopyOnWriteBuffer& b) { return {b.data(), b.data() + b.size()}; }

TEST(CopyOnWriteBuffer, CopiesShareUntilOneWrites) {
    const uint8_t raw[] = {1, 2, 3, 4};
    CopyOnWriteBuffer a(raw, sizeof(raw));
    CopyOnWriteBuffer b = a;
    EXPECT_EQ(a.data(), b.data());
    // MutableData() is the point where sharing ends: `b` gets storage of its own before the write,
    // so `a` keeps its 1.
    b.MutableData()[0] = 9;
    EXPECT_NE(a.data(), b.data());
    EXPECT_EQ(Bytes(a), std::vector<uint8_t>({1, 2, 3, 4}));
    EXPECT_EQ(Bytes(b), std::vector<uint8_t>({9, 2, 3, 4}));
    // An unshared buffer writes in place.
    const uint8_t* before = b.data();
    b.MutableData()[1] = 8;
    EXPECT_EQ(b.data(), before);
}

TEST(CopyOnWriteBuffer, AppendAndSetSizeLeaveOtherCopiesAlone) {
    CopyOnWriteBuffer a(std::string("abc"));
    CopyOnWriteBuffer b = a;
    b.AppendData("de", 2);
    EXPECT_EQ(std::string(a.data<char>(), a.size()), "abc");
    EXPECT_EQ(std::string(b.data<char>(), b.size()), "abcde");
    CopyOnWriteBuffer c = b;
    c.SetSize(2);
    EXPECT_EQ(std::string(c.data<char>(), c.size()), "ab");
    EXPECT_EQ(b.size(), 5u);
    // Growing again after the cut to 2 must give zeros, not the old 'c' and 'd' that followed
    // "ab".
    c.SetSize(4);
    EXPECT_EQ(Bytes(c), std::vector<uint8_t>({'a', 'b', 0, 0}));
    // Source and destination are the same buffer here, so the five bytes must still be readable
    // while the storage grows to hold ten.
    b.AppendData(b);  // appending itself
    EXPECT_EQ(std::string(b.data<char>(), b.size()), "abcdeabcde");
}

TEST(CopyOnWriteBuffer, SlicesShareAndUnshareOnWrite) {
    CopyOnWriteBuffer whole(std::string("0123456789"));
    CopyOnWriteBuffer middle = whole.Slice(3, 4);
    EXPECT_EQ(std::string(middle.data<char>(), middle.size()), "3456");
    // A slice is a window into the same storage: offset 3, length 4, no copy.
    EXPECT_EQ(middle.data(), whole.data() + 3);
    // The slice ends just before the '7' of `whole`, so appending in place would overwrite that
    // character. The append has to unshare first.
    middle.AppendData("x", 1);
    EXPECT_EQ(std::string(middle.data<char>(), middle.size()), "3456x");
    EXPECT_EQ(std::string(whole.data<char>(), whole.size()), "0123456789");
    // An offset equal to the size is allowed when the length is zero.
    EXPECT_TRUE(whole.Slice(10, 0).empty());
}

TEST(CopyOnWriteBuffer, ClearEqualityAndEmptiness) {
    CopyOnWriteBuffer a(std::string("xyz"));
    CopyOnWriteBuffer b = a;
    b.Clear();
    EXPECT_TRUE(b.empty());
    EXPECT_EQ(a.size(), 3u);
    EXPECT_EQ(CopyOnWriteBuffer(std::string("xyz")), a);
    EXPECT_FALSE(CopyOnWriteBuffer(std::string("xya")) == a);
    // Equality goes by contents, so a default-constructed buffer equals one made with size zero.
    EXPECT_EQ(CopyOnWriteBuffer(), CopyOnWriteBuffer(size_t{0}));
    CopyOnWriteBuffer zeros(3);
    EXPECT_EQ(Bytes(zeros), std::vector<uint8_t>({0, 0, 0}));
    // The two arguments are size and capacity: room for 100 bytes is set aside, yet the buffer
    // counts as empty.
    CopyOnWriteBuffer reserved(0, 100);
    EXPECT_TRUE(reserved.empty());
    EXPECT_GE(reserved.capacity(), 100u);
    CopyOnWriteBuffer from_vector(std::vector<uint8_t>{5, 6});
    EXPECT_EQ(from_vector[1], 6);
    from_vector.SetData("hi", 2);
    EXPECT_EQ(std::string(from_vector.data<char>(), 2), "hi");
}

// Each value continues the byte count of the one before, so a swapped, missing or extra byte shows
// up at its place in `expected`.
TEST(ByteBufferWriter, WritesNetworkOrder) {
    ByteBufferWriter w;
    w.WriteUInt8(0x01);
    w.WriteUInt16(0x0203);
    w.WriteUInt24(0xFF040506);  // only the low 24 bits
    w.WriteUInt32(0x0708090A);
    w.WriteUInt64(0x0B0C0D0E0F101112ull);
    w.WriteString("ab");
    const uint8_t raw[] = {0xEE};
    w.WriteBytes(raw, 1);
    const std::vector<uint8_t> expected = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09,
                                           0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x12,
                                           'a',  'b',  0xEE};
    EXPECT_EQ(std::vector<uint8_t>(w.Data(), w.Data() + w.Length()), expected);
}

// Reads fields of 1, 2 and 3 bytes from ten, which leaves 4: too few for a 64-bit read but exactly
// enough for the 32-bit one after it.
TEST(ByteBufferReader, ReadsBackAndRefusesShortReads) {
    const uint8_t raw[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A};
    ByteBufferReader r(raw, sizeof(raw));
    uint8_t u8 = 0;
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    ASSERT_TRUE(r.ReadUInt8(&u8));
    EXPECT_EQ(u8, 0x01);
    ASSERT_TRUE(r.ReadUInt16(&u16));
    EXPECT_EQ(u16, 0x0203);
    ASSERT_TRUE(r.ReadUInt24(&u32));
    EXPECT_EQ(u32, 0x040506u);
    EXPECT_EQ(r.Length(), 4u);
    EXPECT_FALSE(r.ReadUInt64(&u64));  // 4 bytes left: nothing consumed
    EXPECT_EQ(r.Length(), 4u);
    ASSERT_TRUE(r.ReadUInt32(&u32));
    EXPECT_EQ(u32, 0x0708090Au);
    EXPECT_EQ(r.Length(), 0u);
    EXPECT_FALSE(r.ReadUInt8(&u8));
    EXPECT_FALSE(r.Consume(1));
}

TEST(ByteBufferReader, BytesStringsAndConsume) {
    const std::string text = "headerbodytail";
    ByteBufferReader r(reinterpret_cast<const uint8_t*>(text.data()), text.size());
    EXPECT_TRUE(r.Consume(6));
    std::string body;
    ASSERT_TRUE(r.ReadString(&body, 4));
    EXPECT_EQ(body, "body");
    uint8_t out[5] = {};
    // Five bytes are asked for with four left. The refusal must leave the position alone, or the
    // read of "tail" below would fail.
    EXPECT_FALSE(r.ReadBytes(out, 5));
    EXPECT_EQ(r.Length(), 4u);
    std::string_view view;
    ASSERT_TRUE(r.ReadStringView(&view, 4));
    EXPECT_EQ(view, "tail");
    EXPECT_EQ(r.Length(), 0u);
}

// Checks both directions against fixed encodings with seven value bits per byte, lowest group
// first, and the high bit set on every byte but the last. For 300 the low seven bits are 0x2C,
// stored as 0xAC, and 300 >> 7 leaves 0x02. UINT64_MAX needs ten bytes: nine carry 63 bits and the
// last carries one.
TEST(ByteBuffer, VarintsMatchKnownEncodings) {
    struct Case {
        uint64_t value;
        std::vector<uint8_t> encoded;
    };
    const Case cases[] = {
        {0, {0x00}},
        {1, {0x01}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {300, {0xAC, 0x02}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const Case& c : cases) {
        ByteBufferWriter w;
        w.WriteUVarint(c.value);
        EXPECT_EQ(std::vector<uint8_t>(w.Data(), w.Data() + w.Length()), c.encoded) << c.value;
        ByteBufferReader r(c.encoded);
        uint64_t decoded = 0;
        ASSERT_TRUE(r.ReadUVarint(&decoded));
        EXPECT_EQ(decoded, c.value);
        EXPECT_EQ(r.Length(), 0u);
    }
}

// Covers input that ends too early, including no input at all, and input too large for 64 bits. In
// the tenth byte only the lowest bit still fits, so 0x02 there overflows.
TEST(ByteBuffer, BrokenVarintsAreRefused) {
    const std::vector<std::vector<uint8_t>> broken = {
        {},
        {0x80},                                                        // truncated
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02},  // 65 bits
        {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01},  // 11 bytes
    };
    for (const auto& bytes : broken) {
        ByteBufferReader r(bytes);
        uint64_t value = 0;
        EXPECT_FALSE(r.ReadUVarint(&value));
        // A refused varint leaves the reader where it was, even though several bytes had to be
        // examined to find the fault.
        EXPECT_EQ(r.Length(), bytes.size());
    }
}

}  // namespace
}  // namespace webrtc
