/*
 * Ties each OpenSSL handle type to its matching free function through a deleter whose function is
 * a template argument.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace webrtc {

// Owning pointers for the OpenSSL objects the DTLS code keeps.
template <auto Free>
struct OpenSslDeleter {
    // The deleter has no data members; the free function's return value, such as BIO_free's int,
    // is discarded.
    template <typename T>
    void operator()(T* p) const {
        Free(p);
    }
};

using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509_free>>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslDeleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslDeleter<SSL_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO_free>>;

}  // namespace webrtc
