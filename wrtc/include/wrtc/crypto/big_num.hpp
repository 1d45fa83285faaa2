// Arbitrary-precision unsigned numbers for the Diffie-Hellman exchange, with a sticky failure
// flag instead of exceptions. Every number is wiped when it is freed.
#pragma once

#include <cstdint>
#include <memory>

#include <wrtc/crypto/bytes.hpp>

struct bignum_st;
struct bignum_ctx;

namespace openssl {

// Scratch space for one modular exponentiation.
class Context {
public:
    Context();
    bignum_ctx* raw() const { return context.get(); }

private:
    struct Free {
        void operator()(bignum_ctx* context) const;
    };
    std::unique_ptr<bignum_ctx, Free> context;
};

class BigNum {
public:
    BigNum() = default;
    explicit BigNum(bytes::const_span bytes);  // big-endian, unsigned; empty is zero
    explicit BigNum(uint32_t word);
    // A secret number (a private exponent): as an exponent it takes OpenSSL's constant-time
    // exponentiation, so the time taken tells nothing of its bits. That needs an odd modulus,
    // which every prime but 2 is; with an even one the exponentiation fails.
    static BigNum secret(bytes::const_span bytes);
    BigNum(const BigNum& other);
    BigNum& operator=(const BigNum& other);
    BigNum(BigNum&&) noexcept = default;
    BigNum& operator=(BigNum&&) noexcept = default;
    ~BigNum() = default;

    // this = base ^ exponent mod modulus. Fails when an input failed or is negative, when the
    // modulus is zero (or even, for a secret exponent) or when the result is negative; succeeds
    // (and clears the flag) otherwise.
    void set_mod_exp(const BigNum& base, const BigNum& exponent, const BigNum& modulus,
                     const Context& context) const;
    // this = a - b, which may be negative.
    void set_sub(const BigNum& a, const BigNum& b) const;

    bool is_negative() const;
    bool failed() const { return failed_; }
    int bits_size() const;
    int bytes_size() const;
    // Minimal big-endian form: no leading zero bytes, empty for zero or on failure.
    bytes::binary get_bytes() const;
    // The same, for a number that is a secret (a shared key).
    bytes::secret_binary get_secret_bytes() const;

private:
    struct Free {
        void operator()(bignum_st* number) const;  // wipes the value before freeing it
    };
    bignum_st* raw() const;  // creates the number (zero) on first use
    template <class Bytes>
    Bytes bytes_as() const;

    mutable std::unique_ptr<bignum_st, Free> number;
    mutable bool failed_ = false;
};

}  // namespace openssl
