#pragma once

#include <vector>

namespace webrtc {

// Which SRTP suites and SRTP features a transport may negotiate.
struct CryptoOptions {
    struct Srtp {
        bool enable_gcm_crypto_suites = false;
        bool enable_aes128_sha1_80_crypto_cipher = true;
        bool enable_encrypted_rtp_header_extensions = false;
    };
    Srtp srtp;

    // The DTLS-SRTP profiles to offer, most preferred first.
    std::vector<int> GetSupportedDtlsSrtpCryptoSuites() const;
};

}  // namespace webrtc
