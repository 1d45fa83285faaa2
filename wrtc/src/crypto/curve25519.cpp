/*
 * Maps an Edwards point to its Montgomery u-coordinate with BIGNUM arithmetic, and runs X25519
 * through OpenSSL's EVP interface. The u from the first function has the form the second takes as
 * its peer point. Unusable points come back as nothing, while a failure in the map's setup
 * arithmetic throws.
 */
#include "curve25519.hpp"

#include <memory>
#include <new>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace openssl::curve25519 {
namespace {

using Bn = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using BnContext = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;
using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyContext = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;

Bn new_bn() {
    return Bn(BN_new(), &BN_clear_free);
}

}  // namespace

std::optional<Point> edwards_to_montgomery(const Point& edwards) {
    Point yBytes = edwards;
    yBytes[kPointSize - 1] &= 0x7F;  // the sign bit of x

    const BnContext context(BN_CTX_new(), &BN_CTX_free);
    const Bn p = new_bn(), one = new_bn(), y = new_bn(), numerator = new_bn(),
             denominator = new_bn(), u = new_bn();
    // Builds p as 2^255 - 19, then 1 + y and 1 - y, both reduced mod p. For y = 2 these are 3 and
    // p - 1, so u becomes p - 3.
    if (!context || !p || !one || !y || !numerator || !denominator || !u ||
        BN_set_bit(p.get(), 255) != 1 || BN_sub_word(p.get(), 19) != 1 || BN_one(one.get()) != 1 ||
        BN_lebin2bn(yBytes.data(), static_cast<int>(yBytes.size()), y.get()) == nullptr ||
        BN_mod_add(numerator.get(), one.get(), y.get(), p.get(), context.get()) != 1 ||
        BN_mod_sub(denominator.get(), one.get(), y.get(), p.get(), context.get()) != 1) {
        throw std::bad_alloc();
    }
    // The reduction also catches y = p + 1, which fits in 255 bits and equals 1 mod p.
    if (BN_is_zero(denominator.get())) {
        return std::nullopt;
    }
    // Given a null result, BN_mod_inverse allocates the number, and this pointer owns it.
    const Bn inverse(BN_mod_inverse(nullptr, denominator.get(), p.get(), context.get()),
                     &BN_clear_free);
    Point result{};
    // The padded export fills all 32 bytes even when u is small. For y = p - 1 the numerator is
    // zero and so is u, a low-order point that x25519 refuses.
    if (!inverse ||
        BN_mod_mul(u.get(), numerator.get(), inverse.get(), p.get(), context.get()) != 1 ||
        BN_bn2lebinpad(u.get(), result.data(), static_cast<int>(result.size())) < 0) {
        return std::nullopt;
    }
    return result;
}

std::optional<Point> x25519(const Point& scalar, const Point& u) {
    const Pkey own(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size()),
        &EVP_PKEY_free);
    const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u.data(), u.size()),
                    &EVP_PKEY_free);
    if (!own || !peer) {
        return std::nullopt;
    }
    const PkeyContext context(EVP_PKEY_CTX_new(own.get(), nullptr), &EVP_PKEY_CTX_free);
    Point result{};
    // In: the buffer's size. Out: the number of bytes derived, which must again be 32.
    size_t length = result.size();
    // OpenSSL refuses an all-zero result, which a low-order peer point gives.
    if (!context || EVP_PKEY_derive_init(context.get()) != 1 ||
        EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1 ||
        EVP_PKEY_derive(context.get(), result.data(), &length) != 1 || length != result.size()) {
        OPENSSL_cleanse(result.data(), result.size());
        return std::nullopt;
    }
    return result;
}

}  // namespace openssl::curve25519
