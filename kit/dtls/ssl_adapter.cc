/*
 * Starts OpenSSL explicitly, error strings included, and reduces its result to a bool.
 */
#include "kit/dtls/ssl_adapter.h"

#include <openssl/ssl.h>

namespace webrtc {

bool InitializeSSL() {
    return OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                            nullptr) == 1;
}

}  // namespace webrtc
