// An Ed25519 key pair that signs, verifies and agrees on X25519 shared secrets with peers that
// publish only their Ed25519 public key. The private seed is wiped when a key is destroyed.
#pragma once

#include <array>
#include <cstdint>

#include <wrtc/crypto/bytes.hpp>

namespace openssl {

class Key25519 {
public:
    static constexpr size_t kKeySize = 32;
    static constexpr size_t kSignatureSize = 64;
    using Bytes32 = std::array<uint8_t, kKeySize>;
    using Signature = std::array<uint8_t, kSignatureSize>;

    static Key25519 generate();
    // A key without private part; throws wrtc::RTCException for a length other than 32.
    static Key25519 from_public_key(bytes::const_span publicKey);

    Bytes32 public_key_bytes() const { return publicKey; }
    bool has_private_key() const { return hasPrivateKey; }

    Signature sign(bytes::const_span data) const;
    static bool verify(bytes::const_span publicKey, bytes::const_span data,
                       bytes::const_span signature);
    Bytes32 compute_shared_secret(bytes::const_span peerPublicKey) const;

private:
    friend struct Key25519TestAccess;
    static Key25519 from_seed(const Bytes32& seed);

    bytes::secret_array<kKeySize> privateSeed{};
    Bytes32 publicKey{};
    bool hasPrivateKey = false;
};

}  // namespace openssl
