#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kit/dtls/openssl_ptr.h"
#include "kit/dtls/ssl_identity.h"

namespace webrtc::testing {

// A plain OpenSSL DTLS 1.2 endpoint over memory BIOs, configured as a test needs (one cipher
// suite, one group, one signature scheme), to meet the kit's DTLS code from outside it.
// Everything it writes between two TakeOutput calls comes out as one byte string.
class OpenSslDtlsPeer {
public:
    struct Config {
        const SSLIdentity* identity = nullptr;
        bool client = true;
        const char* ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256";
        const char* groups = nullptr;   // OpenSSL's default when null
        const char* sigalgs = nullptr;  // OpenSSL's default when null
        bool encrypt_then_mac = true;
        bool request_certificate = false;  // a server asks the client for its certificate
    };

    explicit OpenSslDtlsPeer(const Config& config) : client_(config.client) {
        ctx_.reset(SSL_CTX_new(DTLS_method()));
        SSL_CTX* ctx = ctx_.get();
        ok_ = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
              SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
              SSL_CTX_use_certificate(ctx, config.identity->certificate()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx, config.identity->private_key()) == 1 &&
              SSL_CTX_set_cipher_list(ctx, config.ciphers) == 1 &&
              (!config.groups || SSL_CTX_set1_groups_list(ctx, config.groups) == 1) &&
              (!config.sigalgs || SSL_CTX_set1_sigalgs_list(ctx, config.sigalgs) == 1);
        SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET |
                                     (config.encrypt_then_mac ? 0 : SSL_OP_NO_ENCRYPT_THEN_MAC));
        if (config.request_certificate) {
            SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
        }
        ssl_.reset(SSL_new(ctx));
        in_ = BIO_new(BIO_s_mem());
        out_ = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in_, -1);
        SSL_set_bio(ssl_.get(), in_, out_);
        DTLS_set_link_mtu(ssl_.get(), 1200);
        if (client_) {
            SSL_set_connect_state(ssl_.get());
        } else {
            SSL_set_accept_state(ssl_.get());
        }
    }

    // False when OpenSSL refused the configuration.
    bool ok() const { return ok_; }
    bool client() const { return client_; }
    SSL* ssl() const { return ssl_.get(); }
    bool finished() const { return SSL_is_init_finished(ssl_.get()); }

    void Receive(const std::vector<uint8_t>& data) {
        if (!data.empty()) BIO_write(in_, data.data(), static_cast<int>(data.size()));
    }
    // Runs the handshake on what has arrived.
    void Handshake() { SSL_do_handshake(ssl_.get()); }
    std::vector<uint8_t> TakeOutput() {
        std::vector<uint8_t> output(BIO_ctrl_pending(out_));
        if (!output.empty()) BIO_read(out_, output.data(), static_cast<int>(output.size()));
        return output;
    }

private:
    bool client_;
    bool ok_ = false;
    SslCtxPtr ctx_;
    SslPtr ssl_;
    BIO* in_ = nullptr;   // owned by ssl_
    BIO* out_ = nullptr;  // owned by ssl_
};

}  // namespace webrtc::testing
