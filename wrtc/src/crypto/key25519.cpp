/*
 * Builds, signs with, verifies with and derives shared secrets from Curve25519 keys, each held as
 * a public key and, where known, the private seed. A pair starts from a random or given seed. A
 * key built from public bytes alone never gets hasPrivateKey set, and sign and
 * compute_shared_secret throw on it. One Ed25519 pair serves both uses: signing goes straight to
 * OpenSSL, while key agreement first converts both sides to their X25519 form.
 */
#include <wrtc/crypto/key25519.hpp>

#include <memory>
#include <new>
#include <optional>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <wrtc/crypto/hash.hpp>
#include <wrtc/utils/exceptions.hpp>

#include "curve25519.hpp"

namespace openssl {
namespace {

// The label of the shared-secret derivation; peers derive with the same one.
constexpr std::string_view kSharedSecretLabel = "wzb9q_folio_pemluvk";

constexpr std::string_view kInvalidPublicKeyLength = "Invalid Ed25519 public key length";
constexpr std::string_view kSharedSecretFailed = "Failed to compute the X25519 shared secret";

using Pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using MdContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// A failed import gives a null Pkey instead of an exception, so callers have to test it before
// use.
Pkey raw_private(int type, const uint8_t* key) {
    return Pkey(EVP_PKEY_new_raw_private_key(type, nullptr, key, Key25519::kKeySize),
                &EVP_PKEY_free);
}

Pkey raw_public(int type, const uint8_t* key) {
    return Pkey(EVP_PKEY_new_raw_public_key(type, nullptr, key, Key25519::kKeySize),
                &EVP_PKEY_free);
}

// OpenSSL wants a non-null pointer even for an empty message.
const uint8_t* message_pointer(bytes::const_span data) {
    // Static, so that the address outlives the function; the length passed next to it is still 0.
    static constexpr uint8_t kEmpty = 0;
    return data.empty() ? &kEmpty : data.data();
}

}  // namespace

Key25519 Key25519::from_seed(const Bytes32& seed) {
    const Pkey key = raw_private(EVP_PKEY_ED25519, seed.data());
    Key25519 result;
    size_t length = result.publicKey.size();
    // length goes in as the room in publicKey and comes back as the bytes written, hence the
    // second comparison.
    if (!key || EVP_PKEY_get_raw_public_key(key.get(), result.publicKey.data(), &length) != 1 ||
        length != result.publicKey.size()) {
        throw std::bad_alloc();
    }
    // The seed is kept, not the scalar made from it: sign hands it to OpenSSL, and
    // compute_shared_secret hashes it itself.
    std::copy(seed.begin(), seed.end(), result.privateSeed.begin());
    result.hasPrivateKey = true;
    return result;
}

Key25519 Key25519::generate() {
    bytes::secret_array<kKeySize> seed{};
    bytes::random_fill(seed);
    return from_seed(seed);
}

Key25519 Key25519::from_public_key(bytes::const_span publicKey) {
    if (publicKey.size() != kKeySize) {
        throw wrtc::RTCException(std::string(kInvalidPublicKeyLength));
    }
    Key25519 result;
    std::copy(publicKey.begin(), publicKey.end(), result.publicKey.begin());
    return result;
}

Key25519::Signature Key25519::sign(bytes::const_span data) const {
    if (!hasPrivateKey) {
        throw wrtc::RTCException("Cannot sign without a private key");
    }
    const Pkey key = raw_private(EVP_PKEY_ED25519, privateSeed.data());
    const MdContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    Signature signature{};
    size_t length = signature.size();
    // Ed25519 does its own hashing, so no digest is named and the whole message goes through the
    // one-shot call.
    if (!key || !context ||
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(context.get(), signature.data(), &length, message_pointer(data),
                       data.size()) != 1 ||
        length != signature.size()) {
        throw wrtc::RTCException("Failed to sign data with Ed25519");
    }
    return signature;
}

bool Key25519::verify(bytes::const_span publicKey, bytes::const_span data,
                      bytes::const_span signature) {
    // raw_public reads kKeySize bytes whatever the span holds, so the length must be tested first.
    // Here a wrong length is a plain false, not an exception.
    if (publicKey.size() != kKeySize || signature.size() != kSignatureSize) {
        return false;
    }
    const Pkey key = raw_public(EVP_PKEY_ED25519, publicKey.data());
    const MdContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // OpenSSL may report errors as negative numbers, which would count as true; only 1 means a
    // match.
    return key && context &&
           EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
           EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                            message_pointer(data), data.size()) == 1;
}

Key25519::Bytes32 Key25519::compute_shared_secret(bytes::const_span peerPublicKey) const {
    if (!hasPrivateKey) {
        throw wrtc::RTCException("Cannot compute a shared secret without a private key");
    }
    if (peerPublicKey.size() != kKeySize) {
        throw wrtc::RTCException(std::string(kInvalidPublicKeyLength));
    }
    Bytes32 peer{};
    std::copy(peerPublicKey.begin(), peerPublicKey.end(), peer.begin());
    // Peers publish an Edwards point, but X25519 computes on the Montgomery form of the curve.
    const std::optional<curve25519::Point> montgomery = curve25519::edwards_to_montgomery(peer);
    if (!montgomery) {
        throw wrtc::RTCException(std::string(kSharedSecretFailed));
    }

    // Ed25519 takes its private scalar from the first half of the seed's SHA-512. Repeating that
    // here gives the scalar that belongs to publicKey.
    bytes::secret_array<Sha512::kSize> expanded{};
    bytes::copy(expanded, Sha512::digest(privateSeed));
    bytes::secret_array<kKeySize> scalar{};
    std::copy(expanded.begin(), expanded.begin() + kKeySize, scalar.begin());
    // Standard clamping: the low three bits go to 0, the top bit to 0 and the one below it to 1. A
    // last byte of 0xFF becomes 0x3F, then 0x7F; 0x00 becomes 0x40.
    scalar[0] &= 0xF8;
    scalar[31] &= 0x3F;
    scalar[31] |= 0x40;

    std::optional<curve25519::Point> raw = curve25519::x25519(scalar, *montgomery);
    if (!raw) {
        throw wrtc::RTCException(std::string(kSharedSecretFailed));
    }
    bytes::secret_array<kKeySize> shared{};
    bytes::copy(shared, *raw);
    // Wiped by hand once copied, as the optional holds a second copy of the raw secret.
    bytes::wipe(*raw);
    const auto label = bytes::const_span(
        reinterpret_cast<const uint8_t*>(kSharedSecretLabel.data()), kSharedSecretLabel.size());
    bytes::secret_array<Sha512::kSize> mac{};
    bytes::copy(mac, Hmac::sha512(label, shared));
    Bytes32 result{};
    // The MAC has 64 bytes; the first kKeySize of them are the secret.
    std::copy(mac.begin(), mac.begin() + kKeySize, result.begin());
    return result;
}

}  // namespace openssl
