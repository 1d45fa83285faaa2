// The Curve25519 steps behind Key25519's shared secret: the Edwards-to-Montgomery point map and
// the X25519 function.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace openssl::curve25519 {

constexpr size_t kPointSize = 32;
using Point = std::array<uint8_t, kPointSize>;

// The Montgomery u-coordinate (little-endian) of the point whose Edwards encoding is given:
// u = (1 + y) / (1 - y) mod 2^255 - 19, with y the encoding less its top bit. Nothing when
// 1 - y has no inverse, that is when y = 1.
std::optional<Point> edwards_to_montgomery(const Point& edwards);

// X25519(scalar, u). Nothing when the result is all zero (a low-order u) or OpenSSL fails.
std::optional<Point> x25519(const Point& scalar, const Point& u);

}  // namespace openssl::curve25519
