/*
 * Checks the conversion of Edwards points to Montgomery form and the X25519 function, with points
 * and scalars written as 32 little-endian bytes in hex. Both functions return an optional, and the
 * tests cover known results as well as the inputs for which there must be no value.
 */
#include "../../src/crypto/curve25519.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace {

namespace curve25519 = openssl::curve25519;

// A wrong length is reported but does not stop the test; the missing bytes stay zero.
curve25519::Point point(const std::string& text) {
    const auto bytes = fixture::hex(text);
    curve25519::Point out{};
    EXPECT_EQ(bytes.size(), out.size());
    std::copy_n(bytes.begin(), std::min(bytes.size(), out.size()), out.begin());
    return out;
}

TEST(Curve25519, EdwardsBasePointMapsToMontgomeryNine) {
    // The base point has y = 4/5, and u = (1 + y) / (1 - y) = (9/5) / (1/5) = 9.
    const auto u = curve25519::edwards_to_montgomery(
        point("5866666666666666666666666666666666666666666666666666666666666666"));
    ASSERT_TRUE(u.has_value());
    EXPECT_EQ(fixture::to_hex(*u), "09" + std::string(62, '0'));
    // The sign of x does not change u.
    const auto negated = curve25519::edwards_to_montgomery(
        point("58666666666666666666666666666666666666666666666666666666666666e6"));
    // The top bit of the last byte holds the sign of x, and 66 with that bit set is e6. The
    // formula for u uses y alone, so the result has to be the same.
    ASSERT_TRUE(negated.has_value());
    EXPECT_EQ(*negated, *u);
}

TEST(Curve25519, NeutralPointHasNoMontgomeryForm) {
    // At y = 1 the divisor 1 - y is zero, so u does not exist. The second text is y = 1 with the
    // sign bit set. The third is p + 1 for p = 2^255 - 19, which also reduces to 1, so comparing
    // the raw bytes with 01 would not be enough.
    for (const char* y : {"0100000000000000000000000000000000000000000000000000000000000000",
                          "0100000000000000000000000000000000000000000000000000000000000080",
                          "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"}) {
        SCOPED_TRACE(y);
        EXPECT_FALSE(curve25519::edwards_to_montgomery(point(y)).has_value());
    }
}

TEST(Curve25519, X25519MatchesRfc7748) {
    struct Case {
        std::string scalar, u, result;
    };
    const Case cases[] = {
        {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
         "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
         "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
        {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
         "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
         "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
        // one iteration of the section 5.2 loop: k = u = 9
        {"09" + std::string(62, '0'), "09" + std::string(62, '0'),
         "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079"},
        // section 6.1: Alice's private key with Bob's public key
        {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
         "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
         "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    };
    // The scalars are clamped first: 9 loses its low three bits to become 8 and gets bit 254 set.
    // The u ending in 93 has its top bit set, and X25519 ignores that bit.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.result);
        const auto result = curve25519::x25519(point(c.scalar), point(c.u));
        ASSERT_TRUE(result.has_value());
        EXPECT_EQ(fixture::to_hex(*result), c.result);
    }
}

TEST(Curve25519, X25519RefusesLowOrderPoints) {
    const auto scalar = point("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    // A clamped scalar is a multiple of 8, and these points have an order dividing 8, so the
    // product is the neutral element and the shared value would be all zeros whatever the scalar.
    // The function must give no value instead.
    for (const char* u : {"0000000000000000000000000000000000000000000000000000000000000000",
                          "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"}) {
        SCOPED_TRACE(u);
        EXPECT_FALSE(curve25519::x25519(scalar, point(u)).has_value());
    }
}

}  // namespace
