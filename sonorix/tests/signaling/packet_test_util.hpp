// Building and opening signaling packets by hand, for tests that need packets our sender would
// never make. The format itself is pinned by the known-answer vectors of the Python model.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <wrtc/crypto/aes.hpp>
#include <wrtc/crypto/hash.hpp>

#include "signaling/crypto/encryption_key.hpp"

namespace sonorix::signaling::testing {

using crypto::EncryptionKey;

// Shifts where key material is taken from the shared key, so each direction has its own keys and a
// packet cannot be opened as if it came from the other side.
inline int32_t direction_offset(bool caller_sends) { return caller_sends ? 128 : 136; }

// The result is a 16-byte message key followed by the ciphertext, which is as long as the
// plaintext.
inline bytes::binary seal(const EncryptionKey::Bytes& key, bool caller_sends,
                          const bytes::binary& plaintext) {
    const int32_t x = direction_offset(caller_sends);
    const auto digest = openssl::Sha256::concat({key.data() + 88 + x, 32}, bytes::const_span(plaintext));
    // The message key is bytes 8 to 23 of the digest. It must be in place before the next step,
    // which derives the AES key and IV from it.
    bytes::binary packet(digest.begin() + 8, digest.begin() + 24);
    auto key_iv = openssl::Aes::prepare_key_iv(key.data(), packet.data(), x);
    packet.resize(16 + plaintext.size());
    openssl::Aes::process_ctr(bytes::const_span(plaintext), packet.data() + 16, key_iv);
    return packet;
}

// The plaintext of a packet, without checking its message key.
inline bytes::binary open(const EncryptionKey::Bytes& key, bool caller_sends,
                          const bytes::binary& packet) {
    const int32_t x = direction_offset(caller_sends);
    auto key_iv = openssl::Aes::prepare_key_iv(key.data(), packet.data(), x);
    // The packet must hold at least the 16 bytes of the message key, or this size would wrap
    // around.
    bytes::binary plaintext(packet.size() - 16);
    openssl::Aes::process_ctr({packet.data() + 16, plaintext.size()}, plaintext.data(), key_iv);
    return plaintext;
}

// Big-endian, so 0x40000001 becomes 40 00 00 01.
inline bytes::binary seq(uint32_t value) {
    return {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
            static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

inline bytes::binary operator+(bytes::binary a, const bytes::binary& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline bytes::binary text(std::string_view s) { return bytes::binary(s.begin(), s.end()); }

// Adds 9 bytes to the body: sequence number, type byte and a length in the same 4-byte form.
inline bytes::binary custom(uint32_t sequence, const bytes::binary& body) {
    return seq(sequence) + bytes::binary{0x7F} + seq(static_cast<uint32_t>(body.size())) + body;
}
// Five bytes in all, with no length field.
inline bytes::binary empty(uint32_t sequence) { return seq(sequence) + bytes::binary{0xFE}; }
inline bytes::binary ack(uint32_t sequence) { return seq(sequence) + bytes::binary{0xFF}; }

}  // namespace sonorix::signaling::testing
