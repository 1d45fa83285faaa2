/*
 * Tests Ed25519 keys against the RFC vectors, against recorded shared secrets and against one
 * another. Keys of a known seed come through a small access struct, so their signatures and
 * secrets can be compared as exact hex text; generated keys cover what holds for random ones, such
 * as two sides reaching one secret. Bad input has two expected outcomes: verification returns
 * false without throwing, while signing, importing a public key and computing a secret throw an
 * RTCException whose exact text is compared. The wipe test alone works on raw memory, with the key
 * built inside a buffer of the test.
 */
#include <wrtc/crypto/key25519.hpp>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <wrtc/utils/exceptions.hpp>

#include "fixture.hpp"
#include "leftover.hpp"

namespace openssl {

// The tests below that need a key of a known seed make it through this struct and do not call
// Key25519::from_seed themselves.
struct Key25519TestAccess {
    static Key25519 from_seed(const std::vector<uint8_t>& seed) {
        Key25519::Bytes32 bytes{};
        // A wrong size is recorded as a failure but does not stop the function, so std::min below
        // keeps the copy inside both buffers. A short seed is then padded with the zeros of the
        // initialiser and a long one is cut.
        EXPECT_EQ(seed.size(), bytes.size());
        std::copy_n(seed.begin(), std::min(seed.size(), bytes.size()), bytes.begin());
        return Key25519::from_seed(bytes);
    }
};

}  // namespace openssl

namespace {

using openssl::Key25519;
using openssl::Key25519TestAccess;

// Turns the RTCException of a call into its text, so that a test can compare the message with
// EXPECT_EQ. A call that returns normally gives a text that equals no expected message; an
// exception of another type passes through.
template <typename F>
std::string rtc_error_of(F&& f) {
    try {
        f();
    } catch (const wrtc::RTCException& error) {
        return error.what();
    }
    return "(no exception)";
}

// The fields are hex text, two digits a byte: 64 digits for a seed or public key, 128 for a
// signature. Results are compared as text, so the digits a to f must be in lower case.
struct Rfc8032Case {
    std::string seed;
    std::string publicKey;
    std::string message;
    std::string signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
     "b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f1"
     "1d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984d"
     "c6594a7c15e9716ed28dc027beceea1ec40a"},
};

TEST(Key25519, SignsAndVerifiesRfc8032Vectors) {
    for (const Rfc8032Case& c : kRfc8032) {
        SCOPED_TRACE(c.publicKey);
        const Key25519 key = Key25519TestAccess::from_seed(fixture::hex(c.seed));
        EXPECT_TRUE(key.has_private_key());
        EXPECT_EQ(fixture::to_hex(key.public_key_bytes()), c.publicKey);
        const auto message = fixture::hex(c.message);
        // Ed25519 signing uses no random input: one seed and one message give one signature, so it
        // can be compared byte for byte.
        EXPECT_EQ(fixture::to_hex(key.sign(message)), c.signature);
        // The arguments come from the table and not from the key above, so verification is tested
        // by itself even if signing is wrong.
        EXPECT_TRUE(
            Key25519::verify(fixture::hex(c.publicKey), message, fixture::hex(c.signature)));
    }
}

TEST(Key25519, SeedIsWipedWhenTheKeyIsDestroyed) {
    const auto seed = fixture::hex(kRfc8032[0].seed);
    // The key lives in a buffer of the test, because its bytes must still be readable after the
    // destructor has run. The buffer needs the alignment of Key25519 for the placement new, and
    // starts as zeros so that a seed found in it came from the key.
    alignas(Key25519) unsigned char storage[sizeof(Key25519)]{};
    auto* key = new (storage) Key25519(Key25519TestAccess::from_seed(seed));
    // Looks for the 32 seed bytes in a row anywhere in the object, so the test does not depend on
    // the layout of Key25519.
    const auto holds_seed = [&seed](const std::vector<uint8_t>& bytes) {
        return std::search(bytes.begin(), bytes.end(), seed.begin(), seed.end()) != bytes.end();
    };
    // Shows first that the seed can be found while the key is alive. Without this the check after
    // the destructor would also pass for a key that holds the seed outside the object.
    ASSERT_TRUE(holds_seed(leftover::read(storage)));
    key->~Key25519();
    EXPECT_FALSE(holds_seed(leftover::read(storage)));
}

TEST(Key25519, VerifyRejectsWithoutThrowing) {
    const Rfc8032Case& c = kRfc8032[2];
    const auto publicKey = fixture::hex(c.publicKey);
    const auto message = fixture::hex(c.message);
    const auto signature = fixture::hex(c.signature);
    auto flippedSignature = signature;
    // One changed bit keeps the length at 64, so this signature has to fail in the check of its
    // value and not in a length test.
    flippedSignature[10] ^= 1;
    auto flippedMessage = message;
    flippedMessage[0] ^= 1;
    auto longKey = publicKey;
    // The first 32 bytes are still the right key, so a check that ignored the extra byte would
    // accept it.
    longKey.push_back(0);
    auto longSignature = signature;
    longSignature.push_back(0);

    struct Case {
        const char* name;
        std::vector<uint8_t> key, message, signature;
    };
    // Each row departs from a valid key, message and signature in one argument, which is then the
    // reason for the rejection.
    const Case cases[] = {
        {"31-byte key", {publicKey.begin(), publicKey.end() - 1}, message, signature},
        {"33-byte key", longKey, message, signature},
        {"63-byte signature", publicKey, message, {signature.begin(), signature.end() - 1}},
        {"65-byte signature", publicKey, message, longSignature},
        {"empty key", {}, message, signature},
        {"changed signature", publicKey, message, flippedSignature},
        {"changed message", publicKey, flippedMessage, signature},
        {"other key", fixture::hex(kRfc8032[1].publicKey), message, signature},
    };
    for (const Case& bad : cases) {
        SCOPED_TRACE(bad.name);
        // Starts as true, so that a call that throws and never assigns it fails the second check
        // too.
        bool verified = true;
        EXPECT_NO_THROW(verified = Key25519::verify(bad.key, bad.message, bad.signature));
        EXPECT_FALSE(verified);
    }
}

TEST(Key25519, GeneratedKeysAreDistinctAndSignVerifiably) {
    const Key25519 first = Key25519::generate();
    const Key25519 second = Key25519::generate();
    EXPECT_TRUE(first.has_private_key());
    EXPECT_NE(first.public_key_bytes(), second.public_key_bytes());
    const std::vector<uint8_t> message = {1, 2, 3};
    const auto signature = first.sign(message);
    EXPECT_TRUE(Key25519::verify(first.public_key_bytes(), message, signature));
    // The same message and signature fail under the other key, so acceptance depends on the key
    // given.
    EXPECT_FALSE(Key25519::verify(second.public_key_bytes(), message, signature));
}

TEST(Key25519, PublicOnlyKeys) {
    const auto bytes = fixture::hex(kRfc8032[0].publicKey);
    const Key25519 key = Key25519::from_public_key(bytes);
    EXPECT_FALSE(key.has_private_key());
    EXPECT_EQ(fixture::to_hex(key.public_key_bytes()), kRfc8032[0].publicKey);
    // The 32 bytes have the right length for a peer key in the next call as well, so the missing
    // private key is what gets reported.
    EXPECT_EQ(rtc_error_of([&] { key.sign(bytes); }), "Cannot sign without a private key");
    EXPECT_EQ(rtc_error_of([&] { key.compute_shared_secret(bytes); }),
              "Cannot compute a shared secret without a private key");
    // The lengths are none, one byte short and one byte over the 32 of a public key.
    for (size_t size : {0, 31, 33}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> wrong(size, 7);
        EXPECT_EQ(rtc_error_of([&] { Key25519::from_public_key(wrong); }),
                  "Invalid Ed25519 public key length");
    }
}

TEST(Key25519, SharedSecretMatchesIndependentDerivation) {
    const auto records = fixture::read_records("key25519_shared.txt");
    // Without this an empty record file would pass, as the loop would check nothing.
    ASSERT_FALSE(records.empty());
    for (const fixture::Record& record : records) {
        SCOPED_TRACE(record.text("public_a"));
        const Key25519 a = Key25519TestAccess::from_seed(record.bytes("seed_a"));
        const Key25519 b = Key25519TestAccess::from_seed(record.bytes("seed_b"));
        EXPECT_EQ(fixture::to_hex(a.public_key_bytes()), record.text("public_a"));
        EXPECT_EQ(fixture::to_hex(b.public_key_bytes()), record.text("public_b"));
        // Both directions must give the recorded value: two sides that were wrong in the same way
        // would still agree with each other.
        EXPECT_EQ(fixture::to_hex(a.compute_shared_secret(b.public_key_bytes())),
                  record.text("shared"));
        EXPECT_EQ(fixture::to_hex(b.compute_shared_secret(a.public_key_bytes())),
                  record.text("shared"));
    }
}

TEST(Key25519, GeneratedKeysAgreeOnTheSharedSecret) {
    const Key25519 a = Key25519::generate();
    const Key25519 b = Key25519::generate();
    const Key25519 c = Key25519::generate();
    const auto ab = a.compute_shared_secret(b.public_key_bytes());
    EXPECT_EQ(ab, b.compute_shared_secret(a.public_key_bytes()));
    // A different peer key must change the secret, which a result that ignored its argument would
    // not do.
    EXPECT_NE(ab, a.compute_shared_secret(c.public_key_bytes()));
}

TEST(Key25519, SharedSecretRefusesBadPeerKeys) {
    const Key25519 own = Key25519::generate();
    for (size_t size : {0, 31, 64}) {
        SCOPED_TRACE(size);
        const std::vector<uint8_t> wrong(size, 9);
        EXPECT_EQ(rtc_error_of([&] { own.compute_shared_secret(wrong); }),
                  "Invalid Ed25519 public key length");
    }
    const std::string kFailed = "Failed to compute the X25519 shared secret";
    // A key is y in little-endian with the sign of x in the top bit, and X25519 needs u = (1 + y)
    // / (1 - y) modulo p = 2^255 - 19, whose bytes are ed ff .. ff 7f. So ee ff .. 7f is p + 1,
    // which equals 1, and ec ff .. 7f is p - 1, which gives u = 0 / 2 = 0.
    const std::string badPoints[] = {
        // y = 1 (the neutral point): 1 - y has no inverse
        "0100000000000000000000000000000000000000000000000000000000000000",
        // y = 1 with the x sign bit set
        "0100000000000000000000000000000000000000000000000000000000000080",
        // y = p + 1, a non-canonical form of 1
        "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        // y = -1, a point of order 2: maps to u = 0, and X25519 gives all zero
        "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
    };
    for (const std::string& bad : badPoints) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(rtc_error_of([&] { own.compute_shared_secret(fixture::hex(bad)); }), kFailed);
    }
}

}  // namespace
