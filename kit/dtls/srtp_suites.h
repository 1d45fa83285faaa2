#pragma once

#include <string>
#include <vector>

namespace webrtc {

// DTLS-SRTP protection profile ids (RFC 5764, RFC 7714); the values are the wire ids.
inline constexpr int kSrtpInvalidCryptoSuite = 0;
inline constexpr int kSrtpAes128CmSha1_80 = 0x0001;
inline constexpr int kSrtpAeadAes128Gcm = 0x0007;
inline constexpr int kSrtpAeadAes256Gcm = 0x0008;

// Master key and salt lengths of a suite; false for an unknown suite.
bool GetSrtpKeyAndSaltLengths(int crypto_suite, int* key_length, int* salt_length);

// The name OpenSSL uses in its use_srtp profile list, or "" for an unknown suite.
std::string SrtpCryptoSuiteToName(int crypto_suite);

}  // namespace webrtc
