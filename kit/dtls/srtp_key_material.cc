/*
 * Sizes the exported DTLS-SRTP key block and cuts it into one key and salt pair per direction.
 */
#include "kit/dtls/srtp_key_material.h"

#include "kit/dtls/srtp_suites.h"

namespace webrtc {

size_t SrtpKeyingMaterialSize(int crypto_suite) {
    int key_length = 0;
    int salt_length = 0;
    if (!GetSrtpKeyAndSaltLengths(crypto_suite, &key_length, &salt_length)) return 0;
    // For kSrtpAes128CmSha1_80 this is 2 * (16 + 14) = 60 bytes.
    return 2 * static_cast<size_t>(key_length + salt_length);
}

// On failure the output vectors are left untouched.
bool SplitSrtpKeyingMaterial(int crypto_suite, SSLRole role, const std::vector<uint8_t>& material,
                             std::vector<uint8_t>* send_key, std::vector<uint8_t>* receive_key) {
    int key_length = 0;
    int salt_length = 0;
    if (!GetSrtpKeyAndSaltLengths(crypto_suite, &key_length, &salt_length) ||
        material.size() != SrtpKeyingMaterialSize(crypto_suite)) {
        return false;
    }
    const auto key = static_cast<size_t>(key_length);
    const auto salt = static_cast<size_t>(salt_length);
    auto pair = [&](size_t key_at, size_t salt_at) {
        std::vector<uint8_t> out(material.begin() + key_at, material.begin() + key_at + key);
        out.insert(out.end(), material.begin() + salt_at, material.begin() + salt_at + salt);
        return out;
    };
    // With 16-byte keys and 14-byte salts, the client pair is bytes 0-15 and 32-45, the server
    // pair 16-31 and 46-59. Each side sends with its own role's pair, so the two ends mirror each
    // other.
    std::vector<uint8_t> client = pair(0, 2 * key);
    std::vector<uint8_t> server = pair(key, 2 * key + salt);
    *send_key = role == SSL_CLIENT ? client : server;
    *receive_key = role == SSL_CLIENT ? server : client;
    return true;
}

}  // namespace webrtc
