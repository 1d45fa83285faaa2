/*
 * Produces this side's secret exponent and public value by repeated drawing. The public
 * constructor passes bytes::set_random on as the source for draw, which checks the input and the
 * group, then loops until is_good_mod_exp_first accepts g^secret mod p. The result travels in a
 * Drawn to the last constructor, which fills the const members.
 */
#include "signaling/crypto/mod_exp_first.hpp"

#include <utility>

#include "exceptions/exceptions.hpp"
#include "signaling/crypto/dh_parameters.hpp"

namespace sonorix::signaling::crypto {
namespace {

constexpr int kMinSafeBits = 2048 - 64;
constexpr int kMaxValueBytes = 256;
// With a checked group a draw falls outside the safe range with a probability near 2^-64, so
// running out of draws means the group admits no safe value at all.
constexpr int kMaxDraws = 32;

}  // namespace

ModExpFirst::ModExpFirst(int32_t g, bytes::const_span p, bytes::const_span random)
    : ModExpFirst(g, p, random, bytes::set_random) {}

ModExpFirst::ModExpFirst(int32_t g, bytes::const_span p, bytes::const_span random,
                         const RandomSource& source)
    : ModExpFirst(draw(g, p, random, source)) {}

ModExpFirst::ModExpFirst(Drawn drawn)
    : secret(std::move(drawn.secret)), public_value(std::move(drawn.public_value)) {}

ModExpFirst::Drawn ModExpFirst::draw(int32_t g, bytes::const_span p, bytes::const_span random,
                                     const RandomSource& source) {
    // The XOR below indexes random up to kRandomSize, so a shorter span must stop here.
    if (random.size() != kRandomSize) {
        throw InvalidParams("Invalid random size");
    }
    check_dh_parameters(g, p);
    const openssl::BigNum prime(p);
    const openssl::BigNum generator(static_cast<uint32_t>(g));
    for (int attempt = 0; attempt < kMaxDraws; ++attempt) {
        bytes::secret_binary secret(kRandomSize);
        source(secret);
        // With independent inputs, the XOR is unpredictable as long as either of them is.
        for (size_t i = 0; i < kRandomSize; ++i) {
            secret[i] ^= random[i];
        }
        const openssl::BigNum value;
        value.set_mod_exp(generator, openssl::BigNum::secret(secret), prime, openssl::Context());
        if (is_good_mod_exp_first(value, prime)) {
            return {std::move(secret), value.get_bytes()};
        }
    }
    throw InvalidParams("Bad first prime");
}

bool ModExpFirst::is_good_mod_exp_first(const openssl::BigNum& x, const openssl::BigNum& p) {
    const openssl::BigNum difference;
    difference.set_sub(p, x);
    // An x above p makes the difference negative and is refused. A number marked as failed is
    // refused too, so draw tries again instead of returning it.
    if (x.failed() || p.failed() || difference.failed() || difference.is_negative() ||
        difference.bits_size() < kMinSafeBits) {
        return false;
    }
    return x.bits_size() >= kMinSafeBits && x.bytes_size() <= kMaxValueBytes;
}

}  // namespace sonorix::signaling::crypto
