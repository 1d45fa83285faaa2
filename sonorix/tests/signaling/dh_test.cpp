/*
 * Checks the Diffie-Hellman key agreement of the signaling layer against known answers and at its
 * edges. ModExpFirst turns a generator, a prime and service-supplied random bytes into a secret
 * and a public value; AuthKey then combines the peer's public value with the own secret into the
 * shared key, pads it and takes its fingerprint. Expected values come from one fixture shared by
 * the tests, and scripted random blocks make the otherwise random draws repeatable. Refusals are
 * compared by the text of the InvalidParams exception, which tells a bad prime, generator, peer
 * value or length apart.
 */
#include <array>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <wrtc/crypto/big_num.hpp>

#include "exceptions/exceptions.hpp"
#include "fixture.hpp"
#include "signaling/crypto/accepted_primes.hpp"
#include "signaling/crypto/auth_key.hpp"
#include "signaling/crypto/mod_exp_first.hpp"

namespace sonorix::signaling::crypto {

// Reaches the four-argument constructor, which takes the random source as a parameter. The struct
// stands outside the unnamed namespace because a type in there would be local to this source file,
// and no declaration in a header could refer to it.
struct ModExpFirstTestAccess {
    static ModExpFirst make(int32_t g, bytes::const_span p, bytes::const_span random,
                            const std::function<void(bytes::span)>& source) {
        return ModExpFirst(g, p, random, source);
    }
};

namespace {

using testing::Fixture;
using testing::Section;

const Fixture& vectors() {
    // Built on the first call and kept until the program ends, so references and pointers to its
    // sections can be held throughout a test.
    static const Fixture fixture("dh_vectors.txt");
    return fixture;
}

bytes::binary modp_prime() { return vectors().section("primes").bytes("safe"); }

// The InvalidParams text that `f` throws, or "" when it throws none.
std::string invalid_params_of(const std::function<void()>& f) {
    // Other exception types pass through and fail the test, so an unexpected error is not mistaken
    // for success.
    try {
        f();
    } catch (const InvalidParams& e) {
        return e.what();
    }
    return "";
}

// A secure-random stand-in that hands out the given blocks in turn and counts the draws.
struct ScriptedSource {
    std::vector<bytes::binary> blocks;
    size_t draws = 0;

    std::function<void(bytes::span)> function() {
        // The lambda keeps a pointer to this object, so the source has to outlive each use of the
        // function, and draws can be read from it afterwards.
        return [this](bytes::span out) {
            // Once the blocks run out, the last one repeats: with two blocks, draws 0, 1, 2 give
            // the first, the second and the second again. At least one block is required.
            const bytes::binary& block = blocks[std::min(draws, blocks.size() - 1)];
            std::copy(block.begin(), block.end(), out.begin());
            ++draws;
        };
    }
};

// A secret's bytes in a plain vector, to compare with the expected ones.
bytes::binary plain(bytes::const_span secret) {
    return {secret.begin(), secret.end()};
}

// A shared key can be shorter than 256 bytes, while the fingerprint accepts just the full size, so
// keys pass through here first.
bytes::binary pad(const bytes::binary& key) {
    std::array<uint8_t, AuthKey::kSize> padded{};
    AuthKey::fill_data(padded, key);
    return {padded.begin(), padded.end()};
}

TEST(DiffieHellman, ExchangeMatchesTheIndependentModelInBothRoles) {
    const auto sections = vectors().with_prefix("exchange ");
    ASSERT_EQ(sections.size(), 3u);
    for (const Section* s : sections) {
        SCOPED_TRACE(s->name);
        const auto g = static_cast<int32_t>(s->number("g"));
        const bytes::binary p = s->bytes("p");
        // Each side gets a single scripted block, so its secret is fixed by that block and the
        // service's random bytes and can be compared byte for byte.
        ScriptedSource caller_source{{s->bytes("caller_drawn")}};
        ScriptedSource callee_source{{s->bytes("callee_drawn")}};
        const ModExpFirst caller = ModExpFirstTestAccess::make(g, p, s->bytes("caller_random"),
                                                               caller_source.function());
        const ModExpFirst callee = ModExpFirstTestAccess::make(g, p, s->bytes("callee_random"),
                                                               callee_source.function());
        EXPECT_EQ(plain(caller.secret), s->bytes("caller_secret"));
        EXPECT_EQ(caller.public_value, s->bytes("g_a"));
        EXPECT_EQ(plain(callee.secret), s->bytes("callee_secret"));
        EXPECT_EQ(callee.public_value, s->bytes("g_b"));

        // Each side combines the other's public value with its own secret. Both results must equal
        // the same fixture key, which checks agreement and correctness together.
        const bytes::binary caller_key =
            plain(AuthKey::create_auth_key(callee.public_value, caller.secret, p));
        const bytes::binary callee_key =
            plain(AuthKey::create_auth_key(caller.public_value, callee.secret, p));
        EXPECT_EQ(caller_key, s->bytes("key"));
        EXPECT_EQ(callee_key, s->bytes("key"));
        EXPECT_EQ(pad(caller_key), s->bytes("padded_key"));
        EXPECT_EQ(AuthKey::fingerprint(pad(caller_key)), s->number("fingerprint"));
        EXPECT_EQ(AuthKey::fingerprint(pad(callee_key)), s->number("fingerprint"));
    }
    // Makes sure that the vectors include a key below 256 bytes; otherwise the padding comparison
    // above could pass without any padding taking place.
    EXPECT_LT(vectors().section("exchange short key").bytes("key").size(), AuthKey::kSize);
}

TEST(DiffieHellman, DrawsAgainWhileThePublicValueIsUnsafe) {
    const Section& s = vectors().section("exchange g2");
    const bytes::binary random = s.bytes("caller_random");
    // The first draw equals the service's bytes, so the secret is zero and g^0 = 1 is unsafe.
    ScriptedSource source{{random, s.bytes("caller_drawn")}};
    const ModExpFirst first = ModExpFirstTestAccess::make(2, s.bytes("p"), random, source.function());
    // One draw is rejected and the second accepted, and the results below must come from the
    // second block alone.
    EXPECT_EQ(source.draws, 2u);
    EXPECT_EQ(plain(first.secret), s.bytes("caller_secret"));
    EXPECT_EQ(first.public_value, s.bytes("g_a"));
}

TEST(DiffieHellman, GivesUpAfterBoundedDraws) {
    const bytes::binary random(ModExpFirst::kRandomSize, 0x5A);
    // The only block equals the service's bytes and repeats on each draw, so the secret stays zero
    // and the public value stays 1. No retry can succeed, and the loop has to stop by its own
    // limit.
    ScriptedSource source{{random}};
    EXPECT_EQ(invalid_params_of([&] {
                  ModExpFirstTestAccess::make(2, modp_prime(), random, source.function());
              }),
              "Bad first prime");
    EXPECT_GT(source.draws, 1u);
    EXPECT_LE(source.draws, 1000u);
}

TEST(DiffieHellman, FreshSecretsAgreeOnOneKey) {
    const bytes::binary p = modp_prime();
    const bytes::binary random(ModExpFirst::kRandomSize, 0x11);
    const ModExpFirst a(2, p, random);
    // Both sides use the same service bytes, so a difference between the secrets can come only
    // from the local draws.
    const ModExpFirst b(2, p, random);
    EXPECT_NE(a.secret, b.secret);
    EXPECT_EQ(a.secret.size(), ModExpFirst::kRandomSize);
    const openssl::BigNum prime(p);
    EXPECT_TRUE(ModExpFirst::is_good_mod_exp_first(openssl::BigNum(a.public_value), prime));
    EXPECT_TRUE(ModExpFirst::is_good_mod_exp_first(openssl::BigNum(b.public_value), prime));
    const bytes::secret_binary key = AuthKey::create_auth_key(b.public_value, a.secret, p);
    EXPECT_EQ(key, AuthKey::create_auth_key(a.public_value, b.secret, p));
    // The key comes without leading zero bytes, so its size varies and 256 can't be demanded. A
    // size of 200 or less would need 56 leading zero bytes, a chance of at most about 2^-447.
    EXPECT_GT(key.size(), 200u);
}

TEST(DiffieHellman, RandomMustHave256Bytes) {
    for (const size_t size : {0u, 1u, 255u, 257u, 512u}) {
        SCOPED_TRACE(size);
        // The generator and prime are valid, so the length of the random bytes is the sole reason
        // for refusal; 255 and 257 sit right beside the accepted size.
        EXPECT_EQ(invalid_params_of([&] { ModExpFirst(2, modp_prime(), bytes::binary(size)); }),
                  "Invalid random size");
    }
}

TEST(DiffieHellman, RefusesPrimesThatAreNotSafe2048BitPrimes) {
    const Section& primes = vectors().section("primes");
    const bytes::binary p = primes.bytes("safe");
    bytes::binary with_zero = p;
    // The number is unchanged but takes 257 bytes, so this case is refused for its encoding, not
    // its value.
    with_zero.insert(with_zero.begin(), 0);
    bytes::binary top_bit_clear = p;
    // Clears bit 2047 and keeps the length at 256 bytes, so a check of the byte count alone would
    // let it through.
    top_bit_clear[0] &= 0x7F;
    const struct {
        const char* name;
        bytes::binary prime;
    } cases[] = {
        {"a prime that is not safe", primes.bytes("not_safe")},
        {"a composite", primes.bytes("composite")},
        {"empty", {}},
        {"1024 bits", bytes::binary(p.begin(), p.begin() + 128)},
        {"255 bytes", bytes::binary(p.begin() + 1, p.end())},
        {"a leading zero byte", with_zero},
        {"fewer than 2048 bits", top_bit_clear},
        {"even", [&] {
             bytes::binary even = p;
             // The safe prime is odd, so flipping its lowest bit gives p - 1.
             even.back() ^= 1;
             return even;
         }()},
    };
    const bytes::binary random(ModExpFirst::kRandomSize, 1);
    // Made with the good prime, so in the create_auth_key calls below the prime is the only bad
    // argument. It also leaves that prime in the shared set of accepted ones, which the altered
    // copies must not match.
    const ModExpFirst valid(2, p, random);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(invalid_params_of([&] { ModExpFirst(2, c.prime, random); }), "Invalid DH prime");
        EXPECT_EQ(invalid_params_of(
                      [&] { AuthKey::create_auth_key(valid.public_value, valid.secret, c.prime); }),
                  "Invalid DH prime");
    }
}

TEST(DiffieHellman, CheckedPrimesAreRemembered) {
    const Section& primes = vectors().section("primes");
    const bytes::binary random(ModExpFirst::kRandomSize, 3);
    ModExpFirst(2, primes.bytes("safe"), random);
    // The shared set lives across tests, so another test may have added this prime already; the
    // check holds in any order. A refused prime must stay out, or a later lookup would accept it.
    EXPECT_TRUE(AcceptedPrimes::shared().contains(primes.bytes("safe")));
    EXPECT_EQ(invalid_params_of([&] { ModExpFirst(2, primes.bytes("not_safe"), random); }),
              "Invalid DH prime");
    EXPECT_FALSE(AcceptedPrimes::shared().contains(primes.bytes("not_safe")));
}

TEST(AcceptedPrimesSet, KeepsTheNewestEntries) {
    AcceptedPrimes set;
    // Fills 256 bytes with one value. These numbers aren't primes: the set stores what it is
    // given, and the primality check happens before add.
    const auto prime = [](uint8_t n) { return bytes::binary(AuthKey::kSize, n); };
    for (uint8_t n = 1; n <= AcceptedPrimes::kCapacity; ++n) set.add(prime(n));
    set.add(prime(1));  // already known: evicts nothing
    // The set is full, so this evicts the oldest entry, 1. Adding 1 again just before must not
    // have renewed its place, or 2 would be evicted instead. The capacity has to stay below 100
    // for this value to be new.
    set.add(prime(100));
    EXPECT_FALSE(set.contains(prime(1)));
    for (uint8_t n = 2; n <= AcceptedPrimes::kCapacity; ++n) EXPECT_TRUE(set.contains(prime(n)));
    EXPECT_TRUE(set.contains(prime(100)));
    const bytes::binary known = prime(100);
    // Same bytes but one fewer, so a lookup has to compare lengths too. The named copy keeps the
    // storage alive while the span points into it.
    EXPECT_FALSE(set.contains(bytes::const_span(known).first(AuthKey::kSize - 1)));
    EXPECT_FALSE(set.contains(bytes::binary{}));
}

TEST(DiffieHellman, RefusesGeneratorsOutsideTheLargeSubgroup) {
    const bytes::binary random(ModExpFirst::kRandomSize, 2);
    for (const Section* s : vectors().with_prefix("generators ")) {
        const bytes::binary p = s->bytes("p");
        for (const auto& [name, value] : s->fields) {
            if (name == "p") continue;
            SCOPED_TRACE(s->name + " " + name);
            // The field name holds the generator after its first letter, so a name like g3 gives
            // 3. The field's value is "1" where that generator is acceptable for the section's
            // prime.
            const auto g = static_cast<int32_t>(std::stoll(name.substr(1)));
            const std::string error = invalid_params_of([&] { ModExpFirst(g, p, random); });
            EXPECT_EQ(error, value == "1" ? "" : "Invalid DH generator");
        }
    }
}

TEST(DiffieHellman, PeerValueMustLieInTheSafeRange) {
    const bytes::binary p = modp_prime();
    const openssl::BigNum prime(p);
    const Section& s = vectors().section("exchange g2");
    const bytes::binary secret = s.bytes("caller_secret");
    // 248 bytes are 1984 bits, so the top bit set by 0x80 is bit 1983.
    bytes::binary low_edge(AuthKey::kSize - 8, 0);  // 2^1983: the smallest safe value
    low_edge[0] = 0x80;
    bytes::binary below_low_edge(AuthKey::kSize - 8, 0xFF);  // 2^1983 - 1
    below_low_edge[0] = 0x7F;
    bytes::binary minus_one = p;
    // No borrow is needed, since an odd prime's last byte is at least 1.
    minus_one.back() -= 1;
    bytes::binary too_long = s.bytes("g_b");
    too_long.insert(too_long.begin(), 0);
    bytes::binary over_long(AuthKey::kSize + 1, 0x01);
    const struct {
        const char* name;
        bytes::binary value;
        bool good;
    } cases[] = {
        {"the peer's value", s.bytes("g_b"), true},
        {"2^1983", low_edge, true},
        {"2^1983 - 1", below_low_edge, false},
        {"1", {1}, false},
        {"0", {}, false},
        {"p - 1", minus_one, false},
        {"p", p, false},
        {"more than 256 bytes", over_long, false},
        {"a valid value behind a zero byte", too_long, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Longer values skip the direct check because a BigNum drops leading zeros: the valid
        // value behind a zero byte would be the same number and pass. Its refusal depends on the
        // byte length, which create_auth_key sees below.
        if (c.value.size() <= AuthKey::kSize) {
            EXPECT_EQ(ModExpFirst::is_good_mod_exp_first(openssl::BigNum(c.value), prime), c.good);
        }
        const std::string error =
            invalid_params_of([&] { AuthKey::create_auth_key(c.value, secret, p); });
        EXPECT_EQ(error, c.good ? "" : "Bad first prime");
    }
}

TEST(DiffieHellman, FillDataRightAlignsTheKey) {
    for (const size_t size : {0u, 1u, 255u, 256u}) {
        SCOPED_TRACE(size);
        bytes::binary key(size);
        for (size_t i = 0; i < size; ++i) key[i] = static_cast<uint8_t>(i + 1);
        std::array<uint8_t, AuthKey::kSize> destination;
        // A non-zero filler shows whether the padding is really written. For a one-byte key,
        // indexes 0 to 254 must turn from 0xEE to 0 and index 255 must hold 1.
        destination.fill(0xEE);
        AuthKey::fill_data(destination, key);
        for (size_t i = 0; i < AuthKey::kSize; ++i) {
            const size_t padding = AuthKey::kSize - size;
            ASSERT_EQ(destination[i], i < padding ? 0 : key[i - padding]) << i;
        }
    }
    std::array<uint8_t, AuthKey::kSize> destination{};
    EXPECT_EQ(invalid_params_of([&] { AuthKey::fill_data(destination, bytes::binary(257)); }),
              "Invalid auth key size");
}

TEST(DiffieHellman, FingerprintIsSha1Bytes12To19LittleEndian) {
    for (const Section* s : vectors().with_prefix("fingerprint ")) {
        SCOPED_TRACE(s->name);
        // A SHA-1 digest has 20 bytes, so bytes 12 to 19 are its last eight and fill a 64-bit
        // number, with byte 12 as the lowest.
        EXPECT_EQ(AuthKey::fingerprint(s->bytes("key")), s->number("fingerprint"));
    }
    // Unpadded keys are refused rather than hashed as they are, since two sides that treated a
    // short key differently would get different fingerprints.
    for (const size_t size : {0u, 255u, 257u}) {
        SCOPED_TRACE(size);
        EXPECT_EQ(invalid_params_of([&] { AuthKey::fingerprint(bytes::binary(size)); }),
                  "Invalid auth key size");
    }
}

}  // namespace
}  // namespace sonorix::signaling::crypto
