// The shared key of a private call: computing it from the peer's public value, padding it to
// its 256 bytes and the 64-bit fingerprint both sides compare.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <wrtc/crypto/bytes.hpp>

namespace sonorix::signaling::crypto {

class AuthKey {
public:
    static constexpr size_t kSize = 256;

    // peer^secret mod p, big-endian without leading zero bytes (empty when the arithmetic
    // fails), computed in constant time and wiped when the result is destroyed. Throws
    // InvalidParams: "Invalid DH prime" for a prime check_dh_prime refuses, "Bad first prime" for
    // a peer value longer than 256 bytes or outside the safe range.
    static bytes::secret_binary create_auth_key(bytes::const_span peer_value,
                                                bytes::const_span secret, bytes::const_span p);

    // Right-aligns the key in `destination` behind zero bytes; InvalidParams "Invalid auth key
    // size" for a key longer than 256 bytes.
    static void fill_data(std::array<uint8_t, kSize>& destination, bytes::const_span key);

    // Bytes 12 to 19 of the key's SHA-1, read little-endian; InvalidParams "Invalid auth key
    // size" unless the key has exactly 256 bytes.
    static int64_t fingerprint(bytes::const_span key);
};

}  // namespace sonorix::signaling::crypto
