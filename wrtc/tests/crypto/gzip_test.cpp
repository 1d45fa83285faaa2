/*
 * Checks gzip recognition, compression and decompression, using data made in the test and files
 * compressed beforehand. zip returns its bytes directly, while unzip takes a size limit and
 * returns an optional that is empty when the data is damaged or the limit stops it. A limit of 0
 * means no limit.
 */
#include <wrtc/crypto/gzip.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

using bytes::GZip;

// Two bytes are enough for gzip. For zlib the test expects 78 9C alone to be recognised; 78 01 and
// 78 DA also start valid zlib streams but must give false, so this is a narrower question than
// what unzip can read.
TEST(GZip, RecognisesGzipAndDefaultZlibHeaders) {
    struct Case {
        std::vector<uint8_t> data;
        bool expected;
    };
    const Case cases[] = {
        {{0x1F, 0x8B}, true},  {{0x1F, 0x8B, 0x08}, true}, {{0x78, 0x9C, 0x00}, true},
        {{0x78, 0xDA}, false}, {{0x78, 0x01}, false},      {{0x1F}, false},
        {{}, false},           {{0x8B, 0x1F}, false},      {{'{', '"'}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fixture::to_hex(c.data));
        EXPECT_EQ(GZip::is_gzip(c.data), c.expected);
    }
}

TEST(GZip, ZipProducesLevelNineGzip) {
    // The fixture was made by Python's zlib with the same parameters.
    const auto text = fixture::read_binary("text.txt");
    const auto zipped = GZip::zip(text);
    EXPECT_EQ(fixture::to_hex(zipped), fixture::to_hex(fixture::read_binary("text.gz")));
    // A gzip header is ten bytes long; the check also guards the read of byte 8 below.
    ASSERT_GT(zipped.size(), 10u);
    EXPECT_TRUE(GZip::is_gzip(zipped));
    EXPECT_EQ(zipped[8], 2);  // the header's "maximum compression" flag
}

// An xorshift generator with a fixed start, so each run compresses the same bytes and a failure
// can be repeated.
std::vector<uint8_t> pseudo_random(size_t size) {
    std::vector<uint8_t> out(size);
    // The start must not be zero: shifts and XORs of zero stay zero, and the output would be a run
    // of zeros.
    uint32_t state = 2463534242u;
    for (uint8_t& byte : out) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<uint8_t>(state);
    }
    return out;
}

TEST(GZip, RoundTripsAnyData) {
    std::string longText;
    while (longText.size() < 300000) {
        longText +=
            "Sphinx of black quartz, judge my vow " + std::to_string(longText.size()) + "\n";
    }
    // The inputs go from nothing at all to 1 MiB of zeros, which shrinks greatly, so both the
    // smallest output and a very large growth on unzip are covered.
    const std::vector<std::vector<uint8_t>> inputs = {
        {},
        {'x'},
        std::vector<uint8_t>(longText.begin(), longText.end()),
        pseudo_random(40000),  // incompressible: output passes the 16 KiB growth step twice
        std::vector<uint8_t>(1 << 20, 0),
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.size());
        const auto zipped = GZip::zip(input);
        // Holds for the empty input too: its compressed form still has a header and a trailer.
        ASSERT_TRUE(GZip::is_gzip(zipped));
        const auto unzipped = GZip::unzip(zipped, 0);
        ASSERT_TRUE(unzipped.has_value());
        // Comparing inside EXPECT_TRUE keeps a failure from printing up to a megabyte of bytes.
        EXPECT_TRUE(*unzipped == input);
    }
}

TEST(GZip, UnzipsGzipAndZlibOfEveryLevel) {
    const auto text = fixture::read_binary("text.txt");
    // The same call reads both formats, so unzip has to tell them apart by itself. The zlib files
    // also cover headers that is_gzip does not recognise.
    for (const char* name : {"text.gz", "text.zlib1", "text.zlib6", "text.zlib9"}) {
        SCOPED_TRACE(name);
        const auto unzipped = GZip::unzip(fixture::read_binary(name), 2097152);
        ASSERT_TRUE(unzipped.has_value());
        EXPECT_TRUE(*unzipped == text);
    }
}

TEST(GZip, UnzipRefusesOutputBeyondTheLimit) {
    // 100000 zero bytes squeezed into about 120 bytes: inflating takes many steps.
    for (const char* name : {"zeros.gz", "zeros.zlib"}) {
        SCOPED_TRACE(name);
        const auto data = fixture::read_binary(name);
        // Too small a limit must give no value, not the first 1000 bytes.
        EXPECT_FALSE(GZip::unzip(data, 1000).has_value());
        EXPECT_FALSE(GZip::unzip(data, 50000).has_value());
        // The limit is inclusive: 100000 bytes pass a limit of 100000.
        const auto exact = GZip::unzip(data, 100000);
        ASSERT_TRUE(exact.has_value());
        EXPECT_EQ(*exact, std::vector<uint8_t>(100000, 0));
        const auto unlimited = GZip::unzip(data, 0);
        ASSERT_TRUE(unlimited.has_value());
        EXPECT_EQ(unlimited->size(), 100000u);
    }
}

TEST(GZip, UnzipReturnsAStreamFinishedInOneStepWhateverTheLimit) {
    // Incompressible data inflates within twice its compressed size, in a single step; the
    // limit is only looked at before a further step.
    const auto data = pseudo_random(1000);
    const auto zipped = GZip::zip(data);
    // Each limit is below the 1000 bytes of output, yet the full data comes back, so a caller may
    // receive more than the limit it gave.
    for (size_t limit : {size_t{1}, size_t{10}, size_t{999}}) {
        SCOPED_TRACE(limit);
        const auto unzipped = GZip::unzip(zipped, limit);
        ASSERT_TRUE(unzipped.has_value());
        EXPECT_TRUE(*unzipped == data);
    }
}

TEST(GZip, UnzipReportsDamagedDataAsNoResult) {
    const auto good = fixture::read_binary("text.gz");
    const auto goodZlib = fixture::read_binary("text.zlib6");
    auto corrupted = good;
    corrupted[good.size() / 2] ^= 0x55;
    auto badCrc = good;
    // A gzip stream ends with four bytes of CRC-32 and four bytes of length, so the sixth byte
    // from the end belongs to the checksum.
    badCrc[good.size() - 6] ^= 0x01;  // inside the CRC-32 trailer
    auto badAdler = goodZlib;
    // A zlib stream ends with its Adler-32 checksum, so the last byte is part of it.
    badAdler.back() ^= 0x01;

    // In "no trailer" the compressed body is complete and just the last 8 bytes are gone, so unzip
    // must require the end of the stream and not settle for having all the output.
    const std::vector<std::pair<const char*, std::vector<uint8_t>>> cases = {
        {"empty", {}},
        {"header only", {good.begin(), good.begin() + 10}},
        {"cut in the middle", {good.begin(), good.begin() + static_cast<long>(good.size() / 2)}},
        {"no trailer", {good.begin(), good.end() - 8}},
        {"corrupted body", corrupted},
        {"wrong checksum", badCrc},
        {"wrong zlib checksum", badAdler},
        {"not compressed", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
    };
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(GZip::unzip(data, 0).has_value());
        // Repeated with a limit, because the result for damaged data must not depend on whether
        // one is set.
        EXPECT_FALSE(GZip::unzip(data, 2097152).has_value());
    }
}

}  // namespace
