/*
 * Checks SHA-1, SHA-256, SHA-512 and the two HMAC functions against published examples, and then
 * the rules that a table of vectors does not show: concat joins its spans in order, HMAC takes the
 * key before the data, and an empty key is allowed. Messages are kept as strings, viewed as bytes
 * without a copy, hashed, and compared as lower-case hex.
 */
#include <wrtc/crypto/hash.hpp>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

// Views the characters of the string as bytes and copies nothing, so the string must outlive the
// span. A temporary string is fine as long as the span is used within the same full expression.
bytes::const_span text_span(const std::string& text) {
    return {reinterpret_cast<const uint8_t*>(text.data()), text.size()};
}

// One message with its expected digest from each of the three functions.
struct DigestCase {
    std::string message;
    std::string sha1;
    std::string sha256;
    std::string sha512;
};

// FIPS 180 examples: the empty message, "abc" and the 448-bit two-block message.
const DigestCase kDigests[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877ee"
     "c2f63b931bd47417a81a538327af927da3e"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bbd454d4423643ce80e2a9ac94fa54ca49f"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
     "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789"
     "ca031ad85c7a71dd70354ec631238ca3445"},
};

TEST(Hash, DigestsMatchPublishedExamples) {
    // The 56-byte message matters for SHA-1 and SHA-256: with at least 9 bytes of padding it needs
    // 65 bytes, one more than a 64-byte block, so a second block must be processed.
    for (const DigestCase& c : kDigests) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(fixture::to_hex(openssl::Sha1::digest(text_span(c.message))), c.sha1);
        EXPECT_EQ(fixture::to_hex(openssl::Sha256::digest(text_span(c.message))), c.sha256);
        EXPECT_EQ(fixture::to_hex(openssl::Sha512::digest(text_span(c.message))), c.sha512);
    }
}

TEST(Hash, ConcatHashesBothSpansInOrder) {
    const std::string whole = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    // Splitting at 0 and at the full length leaves one of the spans empty; the digest must be that
    // of the whole message wherever the cut is.
    for (size_t split : {size_t{0}, size_t{1}, size_t{20}, whole.size()}) {
        SCOPED_TRACE(split);
        const auto span = text_span(whole);
        const auto digest = openssl::Sha256::concat(span.subspan(0, split), span.subspan(split));
        EXPECT_EQ(fixture::to_hex(digest),
                  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    }
    // Hashes "bca", so an implementation that sorted or swapped its spans into "abc" would be
    // caught. Both temporary strings live until concat has returned.
    const auto swapped = openssl::Sha256::concat(text_span("bc"), text_span("a"));
    // Index 1 is the entry for "abc"; a new entry placed before it in the table would shift this.
    EXPECT_NE(fixture::to_hex(swapped), kDigests[1].sha256);
}

// The key is a byte vector and the data a string, as some keys are raw byte values while most of
// the data is text.
struct HmacCase {
    const char* name;
    std::vector<uint8_t> key;
    std::string data;
    std::string sha256;
    std::string sha512;
};

// RFC 4231 test cases 1, 2, 3, 4, 6 and 7 (case 5 tests truncated output).
std::vector<HmacCase> rfc4231_cases() {
    // The key of case 4: the 25 bytes 01 to 19 in hex.
    std::vector<uint8_t> counting;
    for (uint8_t i = 1; i <= 25; ++i) {
        counting.push_back(i);
    }
    // The keys cover both ways HMAC prepares a key. Those of cases 1 to 4 are shorter than a block
    // and are padded. The 131-byte key of cases 6 and 7 is longer than the 64-byte block of
    // SHA-256 and the 128-byte block of SHA-512, so both functions must hash it first.
    return {
        {"1", std::vector<uint8_t>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cdedaa833b7d6b8a702038b274ea"
         "ea3f4e4be9d914eeb61f1702e696c203a126854"},
        {"2",
         {'J', 'e', 'f', 'e'},
         "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
         "8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {"3", std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39bf3e848279a722c806b485a47"
         "e67c807b946a337bee8942674278859e13292fb"},
        {"4", counting, std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b",
         "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3dba91ca5c11aa25eb4d679275cc"
         "5788063a5f19741120c4f2de2adebeb10a298dd"},
        {"6", std::vector<uint8_t>(131, 0xaa),
         "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f3526b56d037e05f2598bd0fd2215"
         "d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {"7", std::vector<uint8_t>(131, 0xaa),
         "This is a test using a larger than block-size key and a larger than block-size data. The "
         "key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2",
         "e37b6a775dc87dbaa4dfa9f96e5e3ffddebd71f8867289865df5a32d20cdc944b6022cac3c4982b10d5eeb55c"
         "3e4de15134676fb6de0446065c97440fa8c6a58"},
    };
}

TEST(Hash, HmacMatchesRfc4231) {
    for (const HmacCase& c : rfc4231_cases()) {
        SCOPED_TRACE(c.name);
        // The same key and data go through both functions, and the trace names the RFC case that
        // failed.
        EXPECT_EQ(fixture::to_hex(openssl::Hmac::sha256(c.key, text_span(c.data))), c.sha256);
        EXPECT_EQ(fixture::to_hex(openssl::Hmac::sha512(c.key, text_span(c.data))), c.sha512);
    }
}

// Key and data have the same span type, so swapped arguments would still compile; this test is
// what notices them.
TEST(Hash, HmacTakesTheKeyFirst) {
    const std::string key = "key";
    const std::string data = "The quick brown fox jumps over the lazy dog";
    EXPECT_EQ(fixture::to_hex(openssl::Hmac::sha256(text_span(key), text_span(data))),
              "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
    // With the arguments exchanged the result must differ. This rules out a function that treats
    // its two inputs alike.
    EXPECT_NE(fixture::to_hex(openssl::Hmac::sha256(text_span(data), text_span(key))),
              "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
}

TEST(Hash, HmacAcceptsAnEmptyKey) {
    // Both spans are default-made and hold no bytes. The call must still return a full MAC and not
    // refuse the missing key.
    EXPECT_EQ(fixture::to_hex(openssl::Hmac::sha256({}, {})),
              "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
