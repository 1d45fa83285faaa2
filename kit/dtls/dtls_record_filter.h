#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace webrtc {

// The size rules of a protected (epoch 1) record under one cipher suite (RFC 5246 6.2.3,
// RFC 5288, RFC 7366, RFC 7905).
struct ProtectedRecordShape {
    size_t explicit_iv = 0;  // sent in front of the ciphertext
    size_t tag = 0;          // AEAD tag or MAC
    size_t block = 0;        // cipher block size; 0 for AEAD ciphers
};

// The shape of records under `cipher`, or none for a cipher whose shape we cannot tell.
std::optional<ProtectedRecordShape> ProtectedRecordShapeOf(const SSL_CIPHER* cipher);

// Whether a protected record body of `length` bytes can be genuine: long enough for its nonce
// and tag, and a whole number of blocks for CBC (MAC-then-encrypt or encrypt-then-MAC).
bool IsPlausibleProtectedLength(const ProtectedRecordShape& shape, size_t length);

// What the reader knows when a datagram arrives.
struct DtlsReadContext {
    // Which handshake messages the peer may send.
    bool peer_is_server = false;
    // The handshake is over: the peer writes only in epoch 1 from now on.
    bool handshake_done = false;
    // The shape of epoch 1 records once the cipher suite is agreed; none before.
    std::optional<ProtectedRecordShape> protected_shape;
};

// Copies to `out` the records of a received datagram that can be genuine DTLS 1.2 records of
// this association, and returns how many it dropped. Dropped: a truncated header or body, an
// unknown content type or version, an epoch other than 0 and 1 (no renegotiation), plaintext
// after the handshake, plaintext application data, malformed plaintext alerts, ChangeCipherSpec
// and handshake fragments, handshake messages the peer's role never sends, and protected records
// before the cipher is known or of a size the cipher cannot produce. OpenSSL answers some of
// these with a fatal alert, so a stranger who can land one datagram on the path could otherwise
// end the session. (A well-formed plaintext hello or alert during the handshake still can: DTLS
// 1.2 authenticates the handshake only at its end.)
size_t FilterDtlsRecords(std::span<const uint8_t> datagram, const DtlsReadContext& context,
                         std::vector<uint8_t>& out);

}  // namespace webrtc
