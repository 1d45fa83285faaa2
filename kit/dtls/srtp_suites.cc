/*
 * Looks up key and salt lengths and OpenSSL profile names by suite id. Each lookup has its own
 * switch, so a new suite needs a case in both.
 */
#include "kit/dtls/srtp_suites.h"

namespace webrtc {

// For an unknown suite the outputs are not written, so callers must check the result before using
// them.
bool GetSrtpKeyAndSaltLengths(int crypto_suite, int* key_length, int* salt_length) {
    switch (crypto_suite) {
        case kSrtpAes128CmSha1_80:
            *key_length = 16;
            *salt_length = 14;
            return true;
        case kSrtpAeadAes128Gcm:
            *key_length = 16;
            *salt_length = 12;
            return true;
        case kSrtpAeadAes256Gcm:
            *key_length = 32;
            *salt_length = 12;
            return true;
        default:
            return false;
    }
}

// Has no case for kSrtpInvalidCryptoSuite, which therefore yields the empty name.
std::string SrtpCryptoSuiteToName(int crypto_suite) {
    switch (crypto_suite) {
        case kSrtpAes128CmSha1_80:
            return "SRTP_AES128_CM_SHA1_80";
        case kSrtpAeadAes128Gcm:
            return "SRTP_AEAD_AES_128_GCM";
        case kSrtpAeadAes256Gcm:
            return "SRTP_AEAD_AES_256_GCM";
        default:
            return "";
    }
}

}  // namespace webrtc
