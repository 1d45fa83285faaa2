// This side's half of the Diffie-Hellman exchange of a private call: a secret exponent and the
// public value g^secret mod p that the peer gets. The exponent is only ever used in constant
// time and is wiped when the object is destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include <wrtc/crypto/big_num.hpp>
#include <wrtc/crypto/bytes.hpp>

namespace sonorix::signaling::crypto {

class ModExpFirst {
public:
    static constexpr size_t kRandomSize = 256;

    // Checks g and p (InvalidParams: "Invalid random size" for `random` of another length than
    // 256 bytes, "Invalid DH prime", "Invalid DH generator"), then draws the secret: fresh
    // secure random bytes XORed with `random`, drawn again while the public value falls outside
    // the safe range. Gives up with InvalidParams "Bad first prime" after a bounded number of
    // draws.
    ModExpFirst(int32_t g, bytes::const_span p, bytes::const_span random);

    // True when x and p - x both have at least 1984 significant bits and x fits in 256 bytes:
    // the range in which neither side's value gives away its secret.
    static bool is_good_mod_exp_first(const openssl::BigNum& x, const openssl::BigNum& p);

    const bytes::secret_binary secret;  // 256 bytes, big-endian
    const bytes::binary public_value;   // big-endian without leading zero bytes

private:
    friend struct ModExpFirstTestAccess;
    using RandomSource = std::function<void(bytes::span)>;

    struct Drawn {
        bytes::secret_binary secret;
        bytes::binary public_value;
    };
    ModExpFirst(Drawn drawn);
    ModExpFirst(int32_t g, bytes::const_span p, bytes::const_span random,
                const RandomSource& source);
    static Drawn draw(int32_t g, bytes::const_span p, bytes::const_span random,
                      const RandomSource& source);
};

}  // namespace sonorix::signaling::crypto
