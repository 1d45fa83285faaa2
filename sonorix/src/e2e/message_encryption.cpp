/*
 * Encrypts messages with AES-CBC under keys derived from a secret and from the message itself. A
 * MAC over the padded plaintext and the extra data comes first; its first 16 bytes become the
 * message key, which is sent in front of the ciphertext and also feeds the cipher key and IV.
 * Decryption runs the other way: it derives the keys from the message key it received, decrypts,
 * and only then can recompute the MAC and compare. Headers use the same derivation under another
 * label, with the message key of the message they belong to.
 */
#include "e2e/message_encryption.hpp"

#include <algorithm>
#include <string_view>
#include <wrtc/crypto/aes.hpp>
#include <wrtc/crypto/bytes.hpp>
#include <wrtc/crypto/hash.hpp>

namespace sonorix::e2e::chain {
namespace {

// Two labels give unrelated keys from one secret, so data and headers never share a cipher key.
// Changing a label makes existing peers unable to decrypt.
constexpr std::string_view kDataLabel = "tde2e_encrypt_data";
constexpr std::string_view kHeaderLabel = "tde2e_encrypt_header";
constexpr std::size_t kBlockSize = 16;
// At least one full block of padding precedes the data, and decryption rejects anything shorter.
constexpr std::size_t kMinPadding = 16;

using Hash512 = std::array<std::uint8_t, 64>;

MessageEncryption::ByteSpan as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The key expanded for one purpose: its first half keys the cipher, its second the MAC.
Hash512 expand_secret(MessageEncryption::ByteSpan secret, std::string_view label) {
    return openssl::Hmac::sha512(secret, as_bytes(label));
}

// The first half of the expanded secret is the HMAC key here. Of the 64 resulting bytes, 0 to 31
// become the AES key and 32 to 47 the IV; the rest is unused.
Hash512 cipher_key_iv(const Hash512& expanded, MessageEncryption::ByteSpan message_key) {
    const auto key = MessageEncryption::slice_key(expanded);
    return openssl::Hmac::sha512(key, message_key);
}

// HMAC-SHA256 over the padded message, the extra data and the extra data's length.
MessageEncryption::LargeId large_id_of(const Hash512& expanded, MessageEncryption::ByteSpan padded,
                                       MessageEncryption::ByteSpan extra_data) {
    tl::Bytes input;
    input.reserve(padded.size() + extra_data.size() + 4);
    input.insert(input.end(), padded.begin(), padded.end());
    input.insert(input.end(), extra_data.begin(), extra_data.end());
    // The length marks where the message ends and the extra data begins. Without it, "ab" with
    // extra "c" and "a" with extra "bc" would give the same MAC input.
    MessageEncryption::append_int32(input, static_cast<std::uint32_t>(extra_data.size()));
    const MessageEncryption::ByteSpan mac_key(expanded.data() + 32, 32);
    return openssl::Hmac::sha256(mac_key, input);
}

tl::Bytes cbc(bool encrypt, MessageEncryption::ByteSpan data, const Hash512& key_iv) {
    const auto key = MessageEncryption::slice_key(key_iv);
    const auto iv = MessageEncryption::slice_iv(key_iv);
    return encrypt ? openssl::AesCbc::encrypt(data, key, iv)
                   : openssl::AesCbc::decrypt(data, key, iv);
}

std::optional<tl::Bytes> process_header(bool encrypt, MessageEncryption::ByteSpan header,
                                        MessageEncryption::ByteSpan encrypted_message,
                                        MessageEncryption::ByteSpan secret) {
    // Tested before first() below, which is undefined on a span shorter than the 16 bytes asked
    // for.
    if (encrypted_message.size() < MessageEncryption::kMessageKeySize ||
        header.size() != MessageEncryption::kHeaderSize) {
        return std::nullopt;
    }
    const Hash512 expanded = expand_secret(secret, kHeaderLabel);
    return cbc(
        encrypt, header,
        cipher_key_iv(expanded, encrypted_message.first(MessageEncryption::kMessageKeySize)));
}

}  // namespace

tl::Bytes MessageEncryption::encrypt_data(ByteSpan data, ByteSpan secret, ByteSpan extra_data,
                                          LargeId* large_id) {
    // Rounds data plus minimum padding up to whole blocks. For 5 bytes: (5 + 16 + 15) / 16 = 2
    // blocks, so 32 bytes with 27 of padding. Empty data gives 16 bytes, all padding. The padding
    // is always 16 to 31 bytes long and so fits in its one length byte.
    const std::size_t padded_size =
        (data.size() + kMinPadding + kBlockSize - 1) / kBlockSize * kBlockSize;
    const std::size_t padding = padded_size - data.size();
    tl::Bytes padded(padded_size);
    // Random padding makes equal messages encrypt differently, since the message key depends on
    // it. The length byte must be written after this fill, or it would be overwritten.
    bytes::random_fill(std::span<std::uint8_t>(padded.data(), padding));
    padded[0] = static_cast<std::uint8_t>(padding);
    std::copy(data.begin(), data.end(), padded.begin() + static_cast<std::ptrdiff_t>(padding));
    return encrypt_data_with_prefix(padded, secret, extra_data, large_id);
}

tl::Bytes MessageEncryption::encrypt_data_with_prefix(ByteSpan padded, ByteSpan secret,
                                                      ByteSpan extra_data, LargeId* large_id) {
    const Hash512 expanded = expand_secret(secret, kDataLabel);
    // Has to precede encryption, because the cipher key is derived from this value.
    const LargeId id = large_id_of(expanded, padded, extra_data);
    if (large_id) {
        *large_id = id;
    }
    const ByteSpan message_key(id.data(), kMessageKeySize);
    // The output is the message key followed by the ciphertext: 5 bytes of data end up as 16 + 32
    // = 48.
    tl::Bytes out(message_key.begin(), message_key.end());
    const tl::Bytes cipher = cbc(true, padded, cipher_key_iv(expanded, message_key));
    out.insert(out.end(), cipher.begin(), cipher.end());
    return out;
}

std::optional<tl::Bytes> MessageEncryption::decrypt_data(ByteSpan encrypted, ByteSpan secret,
                                                         ByteSpan extra_data, LargeId* large_id) {
    // The message key is itself 16 bytes long, so testing the total length also ensures that the
    // ciphertext is whole blocks.
    if (encrypted.size() < kMessageKeySize || encrypted.size() % kBlockSize != 0) {
        return std::nullopt;
    }
    const Hash512 expanded = expand_secret(secret, kDataLabel);
    const ByteSpan message_key = encrypted.first(kMessageKeySize);
    const tl::Bytes padded =
        cbc(false, encrypted.subspan(kMessageKeySize), cipher_key_iv(expanded, message_key));
    const LargeId id = large_id_of(expanded, padded, extra_data);
    // The padding length is not read until the MAC matches. On a mismatch the caller's large_id is
    // left untouched.
    if (!const_time_equal(id.data(), message_key.data(), kMessageKeySize)) {
        return std::nullopt;
    }
    if (large_id) {
        *large_id = id;
    }
    // Input of exactly 16 bytes holds a message key and no ciphertext, so there is no first byte
    // to read.
    if (padded.empty()) {
        return std::nullopt;
    }
    const std::size_t padding = padded[0];
    // Padding equal to the whole size is valid and yields an empty message.
    if (padding < kMinPadding || padding > padded.size()) {
        return std::nullopt;
    }
    return tl::Bytes(padded.begin() + static_cast<std::ptrdiff_t>(padding), padded.end());
}

std::optional<tl::Bytes> MessageEncryption::encrypt_header(ByteSpan header,
                                                           ByteSpan encrypted_message,
                                                           ByteSpan secret) {
    return process_header(true, header, encrypted_message, secret);
}

std::optional<tl::Bytes> MessageEncryption::decrypt_header(ByteSpan encrypted_header,
                                                           ByteSpan encrypted_message,
                                                           ByteSpan secret) {
    return process_header(false, encrypted_header, encrypted_message, secret);
}

// Lowest byte first on any host: 0x01020304 is appended as 04 03 02 01.
void MessageEncryption::append_int32(tl::Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        out.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

bool MessageEncryption::const_time_equal(const std::uint8_t* a, const std::uint8_t* b,
                                         std::size_t size) {
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // OR keeps each differing bit once it is set, so later equal bytes can't hide an earlier
        // difference.
        difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
    }
    return difference == 0;
}

std::array<std::uint8_t, 32> MessageEncryption::slice_key(
    const std::array<std::uint8_t, 64>& value) {
    std::array<std::uint8_t, 32> key;
    std::copy_n(value.begin(), key.size(), key.begin());
    return key;
}

std::array<std::uint8_t, 16> MessageEncryption::slice_iv(
    const std::array<std::uint8_t, 64>& value) {
    std::array<std::uint8_t, 16> iv;
    // Starts right after the 32 bytes that slice_key takes, so key and IV don't overlap.
    std::copy_n(value.begin() + 32, iv.size(), iv.begin());
    return iv;
}

}  // namespace sonorix::e2e::chain
