/*
 * Checks the big number wrapper: conversion from and to big-endian bytes, modular exponentiation,
 * subtraction, and how failures are kept and cleared. Numbers are built from bytes or a 32-bit
 * word, a set_ call stores its result in the object it is called on, and the test then reads the
 * failure flag, the sign, the sizes or the bytes. The set_ calls work on const objects, so const
 * does not mean here that the value stays the same.
 */
#include <wrtc/crypto/big_num.hpp>

#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using openssl::BigNum;

// Zero has no bytes at all, not a single 00 byte, and an empty span is valid input for it.
TEST(BigNum, EmptyBytesAreZero) {
    const BigNum zero(bytes::const_span{});
    EXPECT_FALSE(zero.failed());
    EXPECT_FALSE(zero.is_negative());
    EXPECT_EQ(zero.bytes_size(), 0);
    EXPECT_EQ(zero.bits_size(), 0);
    EXPECT_TRUE(zero.get_bytes().empty());
}

// Bytes are read with the most significant first, and the output is the shortest form, so input
// and output differ in length when the input starts with zero bytes.
TEST(BigNum, BytesRoundTripInMinimalForm) {
    struct Case {
        std::string in;
        std::string out;
        // The position of the highest set bit: 256 is 2^8 and needs 9 bits, and 80 followed by
        // nine zero bytes needs 80.
        int bits;
    };
    const Case cases[] = {
        {"0100", "0100", 9},    // 256 keeps its inner zero byte
        {"000100", "0100", 9},  // leading zero bytes are dropped
        {"00000000", "", 0},    // all zero bytes are zero
        {"01", "01", 1},
        {"ff", "ff", 8},
        {"80000000000000000000", "80000000000000000000", 80},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        const BigNum number(fixture::hex(c.in));
        EXPECT_FALSE(number.failed());
        EXPECT_EQ(fixture::to_hex(number.get_bytes()), c.out);
        EXPECT_EQ(number.bits_size(), c.bits);
        // Two hex digits make one byte, so half the text length is the expected byte count.
        EXPECT_EQ(number.bytes_size(), static_cast<int>(c.out.size() / 2));
    }
}

TEST(BigNum, FromWord) {
    EXPECT_EQ(fixture::to_hex(BigNum(uint32_t{0}).get_bytes()), "");
    EXPECT_EQ(fixture::to_hex(BigNum(uint32_t{3}).get_bytes()), "03");
    EXPECT_EQ(fixture::to_hex(BigNum(uint32_t{0xFFFFFFFF}).get_bytes()), "ffffffff");
    EXPECT_EQ(BigNum(uint32_t{256}).bits_size(), 9);
}

TEST(BigNum, ModExpMatchesIndependentResults) {
    const auto records = fixture::read_records("mod_exp.txt");
    // The exact count makes the test fail if the file loses records or the reader merges two of
    // them.
    ASSERT_EQ(records.size(), 6u);
    for (const fixture::Record& record : records) {
        // The first 16 digits are enough to tell which record failed without printing a very long
        // number.
        SCOPED_TRACE(record.text("exponent").substr(0, 16));
        const BigNum base(record.bytes("base"));
        const BigNum exponent(record.bytes("exponent"));
        const BigNum modulus(record.bytes("modulus"));
        // Starts as zero and is overwritten by set_mod_exp, even though it is const.
        const BigNum result;
        result.set_mod_exp(base, exponent, modulus, openssl::Context());
        EXPECT_FALSE(result.failed());
        EXPECT_EQ(fixture::to_hex(result.get_bytes()), record.text("result"));
    }
}

TEST(BigNum, SecretExponentsTakeTheConstantTimePath) {
    for (const fixture::Record& record : fixture::read_records("mod_exp.txt")) {
        SCOPED_TRACE(record.text("exponent").substr(0, 16));
        const BigNum base(record.bytes("base"));
        const BigNum exponent = BigNum::secret(record.bytes("exponent"));
        // A copy has to keep the secret mark as well as the value. If it lost the mark, the
        // even-modulus records below would succeed for the copy and show it.
        const BigNum copied(exponent);
        const bytes::binary modulus_bytes = record.bytes("modulus");
        const BigNum modulus(modulus_bytes);
        for (const BigNum* secret : {&exponent, &copied}) {
            const BigNum result;
            result.set_mod_exp(base, *secret, modulus, openssl::Context());
            // The last byte is the least significant one, so its parity is that of the whole
            // modulus.
            if (modulus_bytes.back() % 2 == 1) {
                EXPECT_FALSE(result.failed());
                EXPECT_EQ(fixture::to_hex(result.get_bytes()), record.text("result"));
                EXPECT_EQ(fixture::to_hex(result.get_secret_bytes()), record.text("result"));
            } else {
                // Only the constant-time exponentiation refuses an even modulus.
                EXPECT_TRUE(result.failed());
            }
        }
    }
}

TEST(BigNum, SubtractionMayGoNegative) {
    const BigNum five(uint32_t{5});
    const BigNum seven(uint32_t{7});
    const BigNum difference;
    // 5 - 7 is -2: the sign is held apart from the magnitude, so a caller has to ask is_negative
    // to tell it from 2.
    difference.set_sub(five, seven);
    EXPECT_FALSE(difference.failed());
    EXPECT_TRUE(difference.is_negative());
    // The byte form carries the magnitude only.
    EXPECT_EQ(fixture::to_hex(difference.get_bytes()), "02");

    // The same object is used again to show that a new result replaces the old sign too.
    difference.set_sub(seven, five);
    EXPECT_FALSE(difference.is_negative());
    EXPECT_EQ(fixture::to_hex(difference.get_bytes()), "02");

    difference.set_sub(seven, seven);
    EXPECT_EQ(difference.bytes_size(), 0);
}

TEST(BigNum, ModExpFailsOnNegativeInputsAndZeroModulus) {
    const BigNum negative;
    // There is no constructor for a negative value in these tests, so 1 - 2 provides one.
    negative.set_sub(BigNum(uint32_t{1}), BigNum(uint32_t{2}));
    ASSERT_TRUE(negative.is_negative());
    const BigNum two(uint32_t{2});
    const BigNum eleven(uint32_t{11});
    const BigNum zero;

    // The members are references, so the numbers declared above must outlive the table.
    struct Case {
        const char* name;
        const BigNum& base;
        const BigNum& exponent;
        const BigNum& modulus;
    };
    const Case cases[] = {
        {"negative base", negative, two, eleven},
        {"negative exponent", two, negative, eleven},
        {"negative modulus", two, two, negative},
        {"zero modulus", two, two, zero},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at 9 so that a failed call which left the old value in place would be noticed;
        // after a failure the number must read as zero.
        const BigNum result(uint32_t{9});
        result.set_mod_exp(c.base, c.exponent, c.modulus, openssl::Context());
        EXPECT_TRUE(result.failed());
        EXPECT_FALSE(result.is_negative());
        EXPECT_EQ(result.bits_size(), 0);
        EXPECT_EQ(result.bytes_size(), 0);
        EXPECT_TRUE(result.get_bytes().empty());
    }
}

TEST(BigNum, FailureIsStickyThroughInputsAndClearedBySuccess) {
    const BigNum failed;
    // BigNum() is zero, and a zero modulus makes the call fail.
    failed.set_mod_exp(BigNum(uint32_t{2}), BigNum(uint32_t{2}), BigNum(), openssl::Context());
    ASSERT_TRUE(failed.failed());

    const BigNum fromFailed;
    // The subtraction itself is valid, but one input carries the failure flag, so the result must
    // carry it too. This lets a caller check once at the end of a chain.
    fromFailed.set_sub(failed, BigNum(uint32_t{1}));
    EXPECT_TRUE(fromFailed.failed());
    const BigNum copy(failed);
    EXPECT_TRUE(copy.failed());

    // A successful exponentiation clears the flag of its own result.
    failed.set_mod_exp(BigNum(uint32_t{3}), BigNum(uint32_t{2}), BigNum(uint32_t{5}),
                       openssl::Context());
    EXPECT_FALSE(failed.failed());
    // 3^2 = 9, and 9 mod 5 = 4.
    EXPECT_EQ(fixture::to_hex(failed.get_bytes()), "04");
}

TEST(BigNum, ResultMayBeOneOfTheInputs) {
    const BigNum number(uint32_t{3});
    // The object is both base and result: 3^4 = 81 is below 1000, so the modulus leaves it as it
    // is. The inputs must be used up before the result is stored.
    number.set_mod_exp(number, BigNum(uint32_t{4}), BigNum(uint32_t{1000}), openssl::Context());
    EXPECT_EQ(fixture::to_hex(number.get_bytes()), "51");  // 81
    number.set_sub(number, BigNum(uint32_t{1}));
    EXPECT_EQ(fixture::to_hex(number.get_bytes()), "50");
}

TEST(BigNum, CopiesAreIndependent) {
    const BigNum original(uint32_t{10});
    BigNum copy(original);
    // 10 - 3 = 7 is written into the original; the copy must still hold 10, which shows that the
    // two share no storage.
    original.set_sub(original, BigNum(uint32_t{3}));
    EXPECT_EQ(fixture::to_hex(copy.get_bytes()), "0a");
    copy = original;
    EXPECT_EQ(fixture::to_hex(copy.get_bytes()), "07");
}

}  // namespace
