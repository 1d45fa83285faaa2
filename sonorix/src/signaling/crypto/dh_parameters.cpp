/*
 * Decides whether a Diffie-Hellman group may be used, with OpenSSL big numbers held in owning
 * pointers. check_dh_parameters first puts p through check_dh_prime and then tests g against it.
 * Primes that pass go into the shared AcceptedPrimes, which lets later calls skip the slow
 * primality tests. A refused group throws InvalidParams.
 */
#include "signaling/crypto/dh_parameters.hpp"

#include <memory>
#include <new>

#include <openssl/bn.h>

#include "exceptions/exceptions.hpp"
#include "signaling/crypto/accepted_primes.hpp"

namespace sonorix::signaling::crypto {
namespace {

constexpr char kInvalidPrime[] = "Invalid DH prime";
constexpr char kInvalidGenerator[] = "Invalid DH generator";

struct BnFree {
    void operator()(BIGNUM* number) const { BN_free(number); }
};
struct BnCtxFree {
    void operator()(BN_CTX* context) const { BN_CTX_free(context); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;

Bn new_bn() {
    Bn number(BN_new());
    if (!number) throw std::bad_alloc();
    return number;
}

BnCtx new_ctx() {
    BnCtx context(BN_CTX_new());
    if (!context) throw std::bad_alloc();
    return context;
}

Bn from_bytes(bytes::const_span data) {
    Bn number(BN_bin2bn(data.data(), static_cast<int>(data.size()), nullptr));
    if (!number) throw std::bad_alloc();
    return number;
}

}  // namespace

void check_dh_prime(bytes::const_span p) {
    constexpr uint8_t kTopBit = 0x80;
    // The size is compared first, so p[0] is not read from an empty span. 256 bytes with the top
    // bit set make p exactly 2048 bits long.
    if (p.size() != kDhPrimeSize || (p[0] & kTopBit) == 0) {
        throw InvalidParams(kInvalidPrime);
    }
    if (AcceptedPrimes::shared().contains(p)) {
        return;
    }
    const Bn prime = from_bytes(p);
    const BnCtx context = new_ctx();
    const Bn half = new_bn();
    // Only 1 means prime; 0 (composite) and -1 (error) both refuse p. Shifting an odd p right
    // gives (p - 1) / 2: 23 becomes 11.
    if (BN_check_prime(prime.get(), context.get(), nullptr) != 1 ||
        BN_rshift1(half.get(), prime.get()) != 1 ||
        BN_check_prime(half.get(), context.get(), nullptr) != 1) {
        throw InvalidParams(kInvalidPrime);
    }
    AcceptedPrimes::shared().add(p);
}

void check_dh_parameters(int32_t g, bytes::const_span p) {
    check_dh_prime(p);
    const Bn prime = from_bytes(p);
    const Bn generator = new_bn();
    const Bn half = new_bn();
    const Bn limit = new_bn();
    const Bn power = new_bn();
    const BnCtx context = new_ctx();
    if (BN_set_word(generator.get(), static_cast<uint32_t>(g)) != 1 ||
        BN_rshift1(half.get(), prime.get()) != 1 || BN_copy(limit.get(), prime.get()) == nullptr ||
        BN_sub_word(limit.get(), 1) != 1) {
        throw std::bad_alloc();
    }
    // For a safe prime, a generator of the large subgroup is exactly a quadratic residue other
    // than 1 and p - 1; anything else leaks bits of the secret exponent.
    if (BN_cmp(generator.get(), BN_value_one()) <= 0 || BN_cmp(generator.get(), limit.get()) >= 0) {
        throw InvalidParams(kInvalidGenerator);
    }
    // Euler's criterion: the power is 1 for a quadratic residue and p - 1 otherwise. With p = 23
    // and half = 11, g = 2 gives 1 and passes, while g = 5 gives 22 and is refused.
    if (BN_mod_exp(power.get(), generator.get(), half.get(), prime.get(), context.get()) != 1) {
        throw std::bad_alloc();
    }
    if (!BN_is_one(power.get())) {
        throw InvalidParams(kInvalidGenerator);
    }
}

}  // namespace sonorix::signaling::crypto
