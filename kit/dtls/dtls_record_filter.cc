/*
 * Decides for each record of a datagram whether the peer could have sent it at this point of the
 * handshake, and copies the plausible ones unchanged for OpenSSL to read. FilterDtlsRecords cuts
 * the datagram up, and the epoch picks the test: plaintext of epoch 0 is parsed down to its
 * message headers, while protected records of epoch 1 can be judged only by type, version and
 * length. The expected lengths come from ProtectedRecordShapeOf, so the suite must be known before
 * a protected record passes.
 */
#include "kit/dtls/dtls_record_filter.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>

namespace webrtc {
namespace {

// RFC 6347 4.1.
constexpr size_t kRecordHeaderSize = 13;
constexpr size_t kMaxPlaintextLength = 1 << 14;
constexpr size_t kMaxProtectedLength = kMaxPlaintextLength + 2048;
constexpr uint16_t kDtls10Version = 0xfeff;  // allowed on early plaintext records
constexpr uint16_t kDtls12Version = 0xfefd;

enum ContentType : uint8_t {
    kChangeCipherSpec = 20,
    kAlert = 21,
    kHandshake = 22,
    kApplicationData = 23,
};

// RFC 6347 4.2.2: type, length, message_seq, fragment_offset, fragment_length.
constexpr size_t kHandshakeHeaderSize = 12;
// The handshake messages each side sends in plaintext in a full DTLS 1.2 handshake without
// tickets, renegotiation or certificate status (Finished is always protected).
constexpr std::array<uint8_t, 4> kPlaintextFromClient = {
    1,   // client_hello
    11,  // certificate
    15,  // certificate_verify
    16,  // client_key_exchange
};
constexpr std::array<uint8_t, 6> kPlaintextFromServer = {
    2,   // server_hello
    3,   // hello_verify_request
    11,  // certificate
    12,  // server_key_exchange
    13,  // certificate_request
    14,  // server_hello_done
};
// Larger than any certificate chain a peer sends us, smaller than what OpenSSL refuses.
constexpr uint32_t kMaxHandshakeMessageLength = 64 * 1024;

constexpr uint8_t kWarning = 1;
constexpr uint8_t kFatal = 2;
// RFC 5246 7.2 and later additions.
constexpr std::array<uint8_t, 34> kAlertDescriptions = {
    0,  10, 20, 21, 22, 30, 40, 41,  42,  43,  44,  45,  46,  47,  48,  49,  50,
    51, 60, 70, 71, 80, 86, 90, 100, 109, 110, 111, 112, 113, 114, 115, 116, 120,
};

// Reads a big-endian number; more than four bytes would push the first ones out of the result.
uint32_t ReadBe(const uint8_t* p, size_t bytes) {
    uint32_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value = value << 8 | p[i];
    return value;
}

template <size_t N>
bool Contains(const std::array<uint8_t, N>& values, uint8_t value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

// A record may hold several messages or fragments, and one bad header rejects them all. Each pass
// consumes at least the 12 header bytes, so the loop ends.
bool IsWellFormedHandshake(std::span<const uint8_t> body, bool from_server) {
    if (body.empty()) return false;
    while (!body.empty()) {
        if (body.size() < kHandshakeHeaderSize) return false;
        const uint8_t type = body[0];
        const uint32_t length = ReadBe(&body[1], 3);
        const uint32_t offset = ReadBe(&body[6], 3);
        const uint32_t fragment = ReadBe(&body[9], 3);
        const bool known = from_server ? Contains(kPlaintextFromServer, type)
                                       : Contains(kPlaintextFromClient, type);
        // The order matters: offset is checked against length before the subtraction, which could
        // wrap otherwise. A message of 1000 bytes with offset 900 may carry a fragment of at most
        // 100.
        if (!known || length > kMaxHandshakeMessageLength || offset > length ||
            fragment > length - offset || fragment > body.size() - kHandshakeHeaderSize) {
            return false;
        }
        body = body.subspan(kHandshakeHeaderSize + fragment);
    }
    return true;
}

bool IsWellFormedAlert(std::span<const uint8_t> body) {
    if (body.size() != 2) return false;
    const uint8_t level = body[0];
    return (level == kWarning || level == kFatal) && Contains(kAlertDescriptions, body[1]);
}

// Application data falls to the default, as it has no place in plaintext. So does any unknown
// type.
bool IsPlausiblePlaintext(uint8_t type, std::span<const uint8_t> body, bool from_server) {
    switch (type) {
        case kChangeCipherSpec:
            return body.size() == 1 && body[0] == 1;
        case kAlert:
            return IsWellFormedAlert(body);
        case kHandshake:
            return IsWellFormedHandshake(body, from_server);
        default:
            return false;
    }
}

bool IsPlausibleRecord(uint8_t type, uint16_t version, uint16_t epoch,
                       std::span<const uint8_t> body, const DtlsReadContext& context) {
    switch (epoch) {
        case 0:
            // Once the handshake is done no plaintext passes, not even a repeated
            // ChangeCipherSpec. A repeated Finished is protected and goes through the case below.
            return !context.handshake_done &&
                   (version == kDtls12Version || version == kDtls10Version) &&
                   body.size() <= kMaxPlaintextLength &&
                   IsPlausiblePlaintext(type, body, context.peer_is_server);
        case 1:
            // ChangeCipherSpec is never protected in DTLS 1.2.
            return (type == kAlert || type == kHandshake || type == kApplicationData) &&
                   version == kDtls12Version && context.protected_shape &&
                   body.size() <= kMaxProtectedLength &&
                   IsPlausibleProtectedLength(*context.protected_shape, body.size());
        default:
            return false;
    }
}

size_t RoundUp(size_t value, size_t multiple) {
    return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

// Works out how many bytes protection adds to a record under this suite. None means the lengths
// cannot be predicted, and the filter then drops all protected records.
std::optional<ProtectedRecordShape> ProtectedRecordShapeOf(const SSL_CIPHER* cipher) {
    if (!cipher) return std::nullopt;
    const EVP_CIPHER* evp = EVP_get_cipherbynid(SSL_CIPHER_get_cipher_nid(cipher));
    if (!evp) return std::nullopt;
    ProtectedRecordShape shape;
    // Tested before the digest lookup because AEAD suites have no separate MAC. This branch leaves
    // block alone, and a zero block is what marks AEAD in IsPlausibleProtectedLength.
    if (SSL_CIPHER_is_aead(cipher)) {
        // GCM and CCM carry 8 bytes of the nonce (RFC 5288 3, RFC 6655 3); ChaCha20-Poly1305
        // derives all of it (RFC 7905 2). The suites we offer all have 16-byte tags.
        const int mode = EVP_CIPHER_get_mode(evp);
        shape.explicit_iv = mode == EVP_CIPH_GCM_MODE || mode == EVP_CIPH_CCM_MODE ? 8 : 0;
        shape.tag = 16;
        return shape;
    }
    const EVP_MD* digest = EVP_get_digestbynid(SSL_CIPHER_get_digest_nid(cipher));
    const int block = EVP_CIPHER_get_block_size(evp);
    // A block size of 1 means a stream cipher, which the padding rules for CBC do not describe.
    if (!digest || block <= 1) return std::nullopt;
    shape.explicit_iv = static_cast<size_t>(EVP_CIPHER_get_iv_length(evp));
    shape.tag = static_cast<size_t>(EVP_MD_get_size(digest));
    shape.block = static_cast<size_t>(block);
    return shape;
}

// AES-GCM needs at least 8 + 16 = 24 bytes. AES-CBC with SHA-1 has a 16-byte IV and a 20-byte MAC:
// MAC and padding round up from 21 to 32, so 48 is the least, or 16 + 16 + 20 = 52 with
// encrypt-then-MAC. Either form passes, as the shape does not say which was negotiated.
bool IsPlausibleProtectedLength(const ProtectedRecordShape& shape, size_t length) {
    if (shape.block == 0) return length >= shape.explicit_iv + shape.tag;
    if (length < shape.explicit_iv) return false;
    const size_t rest = length - shape.explicit_iv;
    // MAC-then-encrypt: the MAC and at least one padding byte inside the blocks.
    const bool mac_then_encrypt =
        rest % shape.block == 0 && rest >= RoundUp(shape.tag + 1, shape.block);
    // Encrypt-then-MAC (RFC 7366): at least one block, then the MAC.
    const bool encrypt_then_mac =
        rest >= shape.block + shape.tag && (rest - shape.tag) % shape.block == 0;
    return mac_then_encrypt || encrypt_then_mac;
}

// Appends to out without clearing it, so the caller must empty it between datagrams. Returns the
// number of records dropped, where a tail that cannot be split counts as one; records accepted
// before it stay in out.
size_t FilterDtlsRecords(std::span<const uint8_t> datagram, const DtlsReadContext& context,
                         std::vector<uint8_t>& out) {
    size_t dropped = 0;
    while (!datagram.empty()) {
        if (datagram.size() < kRecordHeaderSize) return dropped + 1;
        // The length field is the last two bytes of the 13-byte header and does not count the
        // header itself.
        const size_t length = ReadBe(&datagram[11], 2);
        // A record that runs past the datagram hides where any later record starts.
        if (length > datagram.size() - kRecordHeaderSize) return dropped + 1;
        const std::span<const uint8_t> record = datagram.first(kRecordHeaderSize + length);
        datagram = datagram.subspan(record.size());
        const uint8_t type = record[0];
        const auto version = static_cast<uint16_t>(ReadBe(&record[1], 2));
        const auto epoch = static_cast<uint16_t>(ReadBe(&record[3], 2));
        if (IsPlausibleRecord(type, version, epoch, record.subspan(kRecordHeaderSize), context)) {
            out.insert(out.end(), record.begin(), record.end());
        } else {
            ++dropped;
        }
    }
    return dropped;
}

}  // namespace webrtc
