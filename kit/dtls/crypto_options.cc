/*
 * Turns the SRTP switches into a list of suites; push order is preference order, and both switches
 * off give an empty list.
 */
#include "kit/dtls/crypto_options.h"

#include "kit/dtls/srtp_suites.h"

namespace webrtc {

std::vector<int> CryptoOptions::GetSupportedDtlsSrtpCryptoSuites() const {
    std::vector<int> suites;
    if (srtp.enable_gcm_crypto_suites) {
        suites.push_back(kSrtpAeadAes256Gcm);
        suites.push_back(kSrtpAeadAes128Gcm);
    }
    if (srtp.enable_aes128_sha1_80_crypto_cipher) suites.push_back(kSrtpAes128CmSha1_80);
    return suites;
}

}  // namespace webrtc
