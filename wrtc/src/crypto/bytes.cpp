/*
 * Fills, wipes and copies byte spans, with OpenSSL supplying the random bytes and the erasure.
 */
#include <wrtc/crypto/bytes.hpp>

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

namespace bytes {

// Throws when the generator fails, and the span's contents must not be used then.
void random_fill(span destination) {
    // RAND_bytes takes an int length; fill large spans piecewise.
    while (!destination.empty()) {
        const size_t chunk = std::min<size_t>(destination.size(), INT_MAX);
        if (RAND_bytes(destination.data(), static_cast<int>(chunk)) != 1) {
            throw std::runtime_error("Secure random generator failed");
        }
        destination = destination.subspan(chunk);
    }
}

// OPENSSL_cleanse is used because a plain memset before a release may be optimised away.
void wipe(span destination) noexcept {
    OPENSSL_cleanse(destination.data(), destination.size());
}

void set_random(span destination) {
    if (!destination.empty()) {
        random_fill(destination);
    }
}

void set_with_const(span destination, uint8_t value) {
    std::fill(destination.begin(), destination.end(), value);
}

// A longer destination keeps its tail: 4 bytes into 6 leave the last 2 unchanged. The size is
// checked before anything is written.
void copy(span destination, const_span source) {
    if (destination.size() < source.size()) {
        throw std::out_of_range("Destination size is less than source size");
    }
    std::copy(source.begin(), source.end(), destination.begin());
}

std::string to_string(const binary& data) {
    return {data.begin(), data.end()};
}

}  // namespace bytes
