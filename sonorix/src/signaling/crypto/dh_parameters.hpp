// Checks of the Diffie-Hellman group that the service hands over, so that a weak or malformed
// group is refused before any secret is used with it.
#pragma once

#include <cstddef>
#include <cstdint>

#include <wrtc/crypto/bytes.hpp>

namespace sonorix::signaling::crypto {

inline constexpr size_t kDhPrimeSize = 256;

// Throws InvalidParams unless p is a 2048-bit safe prime (p and (p - 1) / 2 both prime), given
// as exactly 256 big-endian bytes. Accepted primes are remembered, so checking one again is
// cheap.
void check_dh_prime(bytes::const_span p);

// check_dh_prime, then throws InvalidParams unless g (read as unsigned) generates the subgroup
// of prime order (p - 1) / 2: 1 < g < p - 1 and g is a quadratic residue modulo p.
void check_dh_parameters(int32_t g, bytes::const_span p);

}  // namespace sonorix::signaling::crypto
