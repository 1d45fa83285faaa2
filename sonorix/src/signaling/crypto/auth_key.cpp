/*
 * Computes a call's shared key, pads it and takes its fingerprint. create_auth_key can return
 * fewer than 256 bytes, so its result has to go through fill_data before fingerprint accepts it.
 */
#include "signaling/crypto/auth_key.hpp"

#include <algorithm>

#include <wrtc/crypto/big_num.hpp>
#include <wrtc/crypto/hash.hpp>

#include "exceptions/exceptions.hpp"
#include "signaling/crypto/dh_parameters.hpp"
#include "signaling/crypto/mod_exp_first.hpp"

namespace sonorix::signaling::crypto {
namespace {

constexpr char kInvalidKeySize[] = "Invalid auth key size";
constexpr size_t kFingerprintOffset = 12;
constexpr size_t kFingerprintSize = 8;

}  // namespace

bytes::secret_binary AuthKey::create_auth_key(bytes::const_span peer_value,
                                              bytes::const_span secret, bytes::const_span p) {
    // Checked first, so a refused prime is reported as such even when the peer value is bad too.
    check_dh_prime(p);
    const openssl::BigNum peer(peer_value);
    const openssl::BigNum prime(p);
    if (peer_value.size() > kSize || !ModExpFirst::is_good_mod_exp_first(peer, prime)) {
        throw InvalidParams("Bad first prime");
    }
    const openssl::BigNum key;
    key.set_mod_exp(peer, openssl::BigNum::secret(secret), prime, openssl::Context());
    return key.get_secret_bytes();
}

void AuthKey::fill_data(std::array<uint8_t, kSize>& destination, bytes::const_span key) {
    if (key.size() > kSize) {
        throw InvalidParams(kInvalidKeySize);
    }
    // A 254-byte key gives a padding of 2: bytes 0 and 1 become zero and the key starts at byte 2.
    const size_t padding = kSize - key.size();
    std::fill_n(destination.begin(), padding, 0);
    std::copy(key.begin(), key.end(), destination.begin() + static_cast<std::ptrdiff_t>(padding));
}

int64_t AuthKey::fingerprint(bytes::const_span key) {
    if (key.size() != kSize) {
        throw InvalidParams(kInvalidKeySize);
    }
    const bytes::binary digest = openssl::Sha1::digest(key);
    uint64_t value = 0;
    // Runs from i = 7 down to 0, so digest byte 19 ends up highest and byte 12 lowest. Comparing
    // before the decrement stops the unsigned index at 0.
    for (size_t i = kFingerprintSize; i-- > 0;) {
        value = (value << 8) | digest[kFingerprintOffset + i];
    }
    return static_cast<int64_t>(value);
}

}  // namespace sonorix::signaling::crypto
