/*
 * Checks AES-256 in CBC and CTR mode, and the derivation of a key and IV from an auth key and a
 * message key, against published vectors, record files and properties of the modes. Hex text
 * becomes fixed arrays or byte vectors, passes through the cipher and is compared as hex again, so
 * a failure prints readable text. The CBC calls take a constant key and IV and return a new
 * vector. The CTR calls write into the caller's buffer and move the IV inside the KeyIv forward,
 * so the order of calls on one KeyIv matters.
 */
#include <wrtc/crypto/aes.hpp>

#include <algorithm>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

// Turns hex text into an array of N bytes. The length check is an EXPECT because the ASSERT macros
// return without a value and so cannot be used in a function that has a result; after a wrong
// length the test goes on.
template <size_t N>
std::array<uint8_t, N> array_from_hex(const std::string& text) {
    const std::vector<uint8_t> bytes = fixture::hex(text);
    std::array<uint8_t, N> out{};
    EXPECT_EQ(bytes.size(), N);
    // Copying the smaller of the two lengths stays inside both buffers: 15 bytes copied into an
    // array of 16 leave the last byte zero.
    std::copy_n(bytes.begin(), std::min(N, bytes.size()), out.begin());
    return out;
}

// NIST SP 800-38A, F.2.5/F.2.6 (CBC-AES256) and F.5.5/F.5.6 (CTR-AES256).
const std::string kNistKey = "603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4";
// 64 bytes, or four AES blocks; each line of the literal holds two blocks as 64 hex digits. The
// slicing and block counting in the tests below depend on this layout.
const std::string kNistPlain =
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51"
    "30c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710";
const std::string kNistCbcIv = "000102030405060708090a0b0c0d0e0f";
const std::string kNistCbcCipher =
    "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"
    "39f23369a9d9bacfa530e26304231461b2eb05e2c39be9fcda6c19078c6a9d1b";
// The last byte is ff, so stepping to the second block already needs a carry.
const std::string kNistCtrCounter = "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff";
const std::string kNistCtrCipher =
    "601ec313775789a5b7a7f504bbf3d228f443e3ca4d62b59aca84e990cacaf5c5"
    "2b0930daa23de94ce87017ba2d84988ddfc9c58db67aada613c2dd08457941a6";

TEST(AesCbc, MatchesNistVectors) {
    const auto key = array_from_hex<32>(kNistKey);
    const auto iv = array_from_hex<16>(kNistCbcIv);
    // Four full blocks must give exactly four blocks. A padding block would make the result 80
    // bytes long and break the comparison.
    EXPECT_EQ(fixture::to_hex(openssl::AesCbc::encrypt(fixture::hex(kNistPlain), key, iv)),
              kNistCbcCipher);
    EXPECT_EQ(fixture::to_hex(openssl::AesCbc::decrypt(fixture::hex(kNistCbcCipher), key, iv)),
              kNistPlain);
}

TEST(AesCbc, EachBlockChainsOnThePreviousOne) {
    // Decrypting the last two blocks alone, with the second block as IV, gives their plaintext.
    const auto key = array_from_hex<32>(kNistKey);
    const auto cipher = fixture::hex(kNistCbcCipher);
    openssl::AesCbc::Iv iv{};
    // In CBC each plaintext block is the decrypted cipher block XORed with the cipher block before
    // it. Bytes 16 to 31 are the second cipher block, so they serve as the IV for the third.
    std::copy_n(cipher.begin() + 16, 16, iv.begin());
    const std::vector<uint8_t> tail(cipher.begin() + 32, cipher.end());
    // The offset counts hex digits: 64 digits are 32 bytes, the two blocks left out of the tail.
    EXPECT_EQ(fixture::to_hex(openssl::AesCbc::decrypt(tail, key, iv)), kNistPlain.substr(64));
}

TEST(AesCbc, RefusesPartialBlocks) {
    const auto key = array_from_hex<32>(kNistKey);
    const auto iv = array_from_hex<16>(kNistCbcIv);
    // Sizes on either side of a block boundary, such as 15 and 17 around 16, and none a multiple
    // of 16. Both directions must throw instead of padding or cutting the data.
    for (size_t size : {1, 15, 17, 31, 63}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> data(size, 0x42);
        EXPECT_THROW(openssl::AesCbc::encrypt(data, key, iv), std::invalid_argument);
        EXPECT_THROW(openssl::AesCbc::decrypt(data, key, iv), std::invalid_argument);
    }
}

TEST(AesCbc, EmptyDataGivesEmptyResult) {
    const auto key = array_from_hex<32>(kNistKey);
    const auto iv = array_from_hex<16>(kNistCbcIv);
    // Zero is a multiple of 16, so it is accepted, and since no padding is added the result has no
    // bytes either.
    EXPECT_TRUE(openssl::AesCbc::encrypt({}, key, iv).empty());
    EXPECT_TRUE(openssl::AesCbc::decrypt({}, key, iv).empty());
}

TEST(AesCtr, MatchesNistVectorAndAdvancesTheCounter) {
    // Not const, because process_ctr stores the advanced counter back into its IV.
    openssl::Aes::KeyIv keyIv{array_from_hex<32>(kNistKey), array_from_hex<16>(kNistCtrCounter)};
    const auto plain = fixture::hex(kNistPlain);
    std::vector<uint8_t> out(plain.size());
    openssl::Aes::process_ctr(bytes::memory_span(plain), out.data(), keyIv);
    EXPECT_EQ(fixture::to_hex(out), kNistCtrCipher);
    // Four blocks used: f0..feff + 4 carries into the next byte.
    EXPECT_EQ(fixture::to_hex(keyIv.iv), "f0f1f2f3f4f5f6f7f8f9fafbfcfdff03");
}

TEST(AesCtr, DecryptsInPlace) {
    openssl::Aes::KeyIv keyIv{array_from_hex<32>(kNistKey), array_from_hex<16>(kNistCtrCounter)};
    std::vector<uint8_t> data = fixture::hex(kNistCtrCipher);
    // CTR XORs the data with a key stream, so the same call encrypts and decrypts. Source and
    // destination are the same buffer here, so each input byte has to be read before its output
    // overwrites it.
    openssl::Aes::process_ctr(bytes::memory_span(data), data.data(), keyIv);
    EXPECT_EQ(fixture::to_hex(data), kNistPlain);
}

TEST(AesCtr, EmptyDataLeavesTheCounterAlone) {
    openssl::Aes::KeyIv keyIv{array_from_hex<32>(kNistKey), array_from_hex<16>(kNistCtrCounter)};
    // A marker value: with no input, not even the first output byte may be written.
    uint8_t out = 0x5A;
    openssl::Aes::process_ctr({}, &out, keyIv);
    EXPECT_EQ(out, 0x5A);
    EXPECT_EQ(fixture::to_hex(keyIv.iv), kNistCtrCounter);
}

// Each call starts on a fresh counter block after the blocks the previous call touched,
// including across a carry out of the low 64 bits and the wrap at 2^128.
TEST(AesCtr, ContinuesAcrossCallsOnOneKeyIv) {
    const auto records = fixture::read_records("aes_ctr_chunks.txt");
    // Without this check an empty file would skip the loop and the test would pass having compared
    // nothing.
    ASSERT_FALSE(records.empty());
    for (const fixture::Record& record : records) {
        SCOPED_TRACE(record.text("iv"));
        // Built once for each record and shared by the calls below; building it inside the inner
        // loop would restart the counter and hide errors in carrying it over.
        openssl::Aes::KeyIv keyIv{array_from_hex<32>(record.text("key")),
                                  array_from_hex<16>(record.text("iv"))};
        const auto plains = record.all_bytes("plain");
        const auto ciphers = record.all_bytes("cipher");
        // Stops the test before ciphers[i] could be read past its end.
        ASSERT_EQ(plains.size(), ciphers.size());
        for (size_t i = 0; i < plains.size(); ++i) {
            std::vector<uint8_t> out(plains[i].size());
            openssl::Aes::process_ctr(bytes::memory_span(plains[i]), out.data(), keyIv);
            EXPECT_EQ(fixture::to_hex(out), fixture::to_hex(ciphers[i])) << "call " << i;
        }
        EXPECT_EQ(fixture::to_hex(keyIv.iv), record.text("iv_after"));
    }
}

TEST(AesKeyIv, MatchesIndependentDerivation) {
    const auto records = fixture::read_records("mtproto_key_iv.txt");
    ASSERT_FALSE(records.empty());
    for (const fixture::Record& record : records) {
        SCOPED_TRACE(record.text("x"));
        const auto authKey = record.bytes("auth_key");
        const auto msgKey = record.bytes("msg_key");
        // The field x is decimal text and goes through stoi, while the two keys are hex bytes.
        const auto keyIv = openssl::Aes::prepare_key_iv(authKey.data(), msgKey.data(),
                                                        std::stoi(record.text("x")));
        EXPECT_EQ(fixture::to_hex(keyIv.key), record.text("key"));
        EXPECT_EQ(fixture::to_hex(keyIv.iv), record.text("iv"));
    }
}

TEST(AesKeyIv, ReadsOnlyItsTwoSlicesOfTheAuthKey) {
    std::vector<uint8_t> authKey(256);
    for (size_t i = 0; i < authKey.size(); ++i) {
        // Multiplying by 7, an odd number, modulo 256 gives 256 different byte values, so a read
        // from a wrong offset meets different data.
        authKey[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    const std::vector<uint8_t> msgKey(16, 0x33);
    const auto reference = openssl::Aes::prepare_key_iv(authKey.data(), msgKey.data(), 0);
    struct Case {
        size_t index;
        bool changes;
    };
    // With x = 0 the slices are bytes 0 to 35 and 40 to 75. The cases probe both ends of each
    // slice, the gap of 36 to 39, and the first and last bytes after the second slice.
    const Case cases[] = {{0, true},  {35, true}, {36, false}, {39, false},
                          {40, true}, {75, true}, {76, false}, {255, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        std::vector<uint8_t> changed = authKey;
        // XOR with 0xFF flips each bit, so the byte is certain to differ from the original.
        changed[c.index] ^= 0xFF;
        const auto keyIv = openssl::Aes::prepare_key_iv(changed.data(), msgKey.data(), 0);
        // A change may show in the key or in the IV, depending on the slice, so a difference in
        // either one counts.
        EXPECT_EQ(keyIv.key != reference.key || keyIv.iv != reference.iv, c.changes);
    }
    // A heap block of exactly x + 76 bytes lets the address sanitizer catch any read beyond.
    const std::vector<uint8_t> exact(authKey.begin(), authKey.begin() + 8 + 76);
    // For x = 8 the last byte needed is at 8 + 75 = 83, the last index of this 84-byte block. The
    // result must equal the one from the full 256-byte key.
    const auto shifted = openssl::Aes::prepare_key_iv(exact.data(), msgKey.data(), 8);
    const auto same = openssl::Aes::prepare_key_iv(authKey.data(), msgKey.data(), 8);
    EXPECT_EQ(shifted.key, same.key);
    EXPECT_EQ(shifted.iv, same.iv);
}

}  // namespace
