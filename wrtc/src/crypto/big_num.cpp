/*
 * Holds big integers over OpenSSL's BIGNUM, with modular exponentiation and subtraction on them.
 * Zero needs no allocation: a missing number counts as zero until raw() is asked for a pointer.
 * BigNum keeps errors in a flag instead of throwing, and arithmetic on a failed input fails too.
 * The size and byte getters answer for a failed number as they do for zero, so only failed() tells
 * the two apart.
 */
#include <wrtc/crypto/big_num.hpp>

#include <climits>
#include <new>

#include <openssl/bn.h>

namespace openssl {

void Context::Free::operator()(bignum_ctx* context) const {
    BN_CTX_free(context);
}

Context::Context() : context(BN_CTX_new()) {
    if (!context) {
        throw std::bad_alloc();
    }
}

void BigNum::Free::operator()(bignum_st* number) const {
    BN_clear_free(number);
}

// Reads the bytes as a big-endian magnitude. An empty span leaves the number unallocated, which
// means zero.
BigNum::BigNum(bytes::const_span bytes) {
    if (bytes.empty()) {
        return;
    }
    // BN_bin2bn takes an int length, so a longer span would be cut by the cast below.
    if (bytes.size() > INT_MAX) {
        failed_ = true;
        return;
    }
    number.reset(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
    failed_ = !number;
}

BigNum::BigNum(uint32_t word) {
    if (word != 0 && BN_set_word(raw(), word) != 1) {
        failed_ = true;
    }
}

BigNum BigNum::secret(bytes::const_span bytes) {
    BigNum number(bytes);
    // A zero secret has no number yet; it gets one so that the flag has a holder.
    if (bignum_st* raw = number.raw()) {
        // set_mod_exp reads this mark on its exponent and then takes the constant-time path.
        BN_set_flags(raw, BN_FLG_CONSTTIME);
    }
    return number;
}

BigNum::BigNum(const BigNum& other) : failed_(other.failed_) {
    if (other.number) {
        number.reset(BN_dup(other.number.get()));
        failed_ = failed_ || !number;
        // BN_dup leaves the secret mark behind.
        if (number && BN_get_flags(other.number.get(), BN_FLG_CONSTTIME) != 0) {
            BN_set_flags(number.get(), BN_FLG_CONSTTIME);
        }
    }
}

BigNum& BigNum::operator=(const BigNum& other) {
    if (this != &other) {
        // The copy is complete before the old number is given up.
        BigNum copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// Allocates on first use, even for a const object, and a new BIGNUM is zero. Null means that the
// allocation failed, which callers have to check.
bignum_st* BigNum::raw() const {
    if (!number) {
        number.reset(BN_new());
        if (!number) {
            failed_ = true;
        }
    }
    return number.get();
}

// Computes base^exponent mod modulus, for example 3^4 mod 5 = 1. On failure the previous number
// stays in place but is hidden by the flag; a later success clears the flag.
void BigNum::set_mod_exp(const BigNum& base, const BigNum& exponent, const BigNum& modulus,
                         const Context& context) const {
    if (base.failed() || exponent.failed() || modulus.failed() || base.is_negative() ||
        exponent.is_negative() || modulus.is_negative()) {
        failed_ = true;
        return;
    }
    // Into a fresh number, so that this may also be one of the inputs.
    std::unique_ptr<bignum_st, Free> result(BN_new());
    const bignum_st* b = base.raw();
    const bignum_st* e = exponent.raw();
    const bignum_st* m = modulus.raw();
    if (!result || b == nullptr || e == nullptr || m == nullptr) {
        failed_ = true;
        return;
    }
    // Both refuse a zero modulus by themselves; the constant-time one also an even modulus.
    bool done = false;
    if (BN_get_flags(e, BN_FLG_CONSTTIME) != 0) {
        // The constant-time exponentiation wants a reduced base.
        std::unique_ptr<bignum_st, Free> reduced(BN_new());
        done = reduced && BN_nnmod(reduced.get(), b, m, context.raw()) == 1 &&
               BN_mod_exp_mont_consttime(result.get(), reduced.get(), e, m, context.raw(),
                                         nullptr) == 1;
    } else {
        done = BN_mod_exp(result.get(), b, e, m, context.raw()) == 1;
    }
    failed_ = !done || BN_is_negative(result.get());
    if (!failed_) {
        number = std::move(result);
    }
}

// The sign is kept: 3 - 5 gives -2, which set_mod_exp would refuse as an input. BN_sub allows the
// result to be one of its operands, so no fresh number is needed.
void BigNum::set_sub(const BigNum& a, const BigNum& b) const {
    if (a.failed() || b.failed()) {
        failed_ = true;
        return;
    }
    const bignum_st* first = a.raw();
    const bignum_st* second = b.raw();
    bignum_st* result = raw();
    failed_ = result == nullptr || first == nullptr || second == nullptr ||
              BN_sub(result, first, second) != 1;
}

// False for a failed number as well, so it doesn't prove that the value is usable.
bool BigNum::is_negative() const {
    return !failed_ && number && BN_is_negative(number.get());
}

int BigNum::bits_size() const {
    return failed_ || !number ? 0 : BN_num_bits(number.get());
}

int BigNum::bytes_size() const {
    return failed_ || !number ? 0 : BN_num_bytes(number.get());
}

// Writes the magnitude big-endian without leading zeros or sign: 256 gives 01 00, and input 00 05
// comes back as 05. Code that needs a fixed width must pad the result itself.
template <class Bytes>
Bytes BigNum::bytes_as() const {
    const int size = bytes_size();
    Bytes out(static_cast<size_t>(size));
    if (size > 0) {
        BN_bn2bin(number.get(), out.data());
    }
    return out;
}

bytes::binary BigNum::get_bytes() const {
    return bytes_as<bytes::binary>();
}

bytes::secret_binary BigNum::get_secret_bytes() const {
    return bytes_as<bytes::secret_binary>();
}

}  // namespace openssl
