/*
 * Runs the client side of a TLS handshake over a given stream and returns a stream that encrypts
 * what passes through it. tlsClient moves the inner stream into a TlsImpl, sets the identity to
 * check, then shakes hands; later reads and writes go through the StreamImpl interface. The
 * connections share one context, built on first use.
 */
#include "netio/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvo::netio {
namespace {

namespace ssl = boost::asio::ssl;

ssl::context& clientContext() {
    // A stream copies these settings from the context when it is created, so they must be in place
    // before the first one is.
    static ssl::context ctx = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(ssl::verify_peer);
        // A record's room goes back once the record is through, rather than staying with every
        // connection that waits (a tunnel whose ends don't read, above all).
        SSL_CTX_set_mode(c.native_handle(), SSL_MODE_RELEASE_BUFFERS);
        return c;
    }();
    return ctx;
}

class TlsImpl final : public StreamImpl {
public:
    explicit TlsImpl(AnyStream inner) : stream_(std::move(inner), clientContext()) {}
    void readSome(asio::mutable_buffer buffer, IoHandler handler) override {
        stream_.async_read_some(buffer, std::move(handler));
    }
    void writeSome(const ConstBuffers& buffers, IoHandler handler) override {
        stream_.async_write_some(buffers, std::move(handler));
    }
    tcp::socket& lowestLayer() override { return stream_.lowest_layer(); }
    bool isTls() const override { return true; }
    ssl::stream<AnyStream>& stream() { return stream_; }

private:
    ssl::stream<AnyStream> stream_;
};

bool isIPLiteral(const std::string& host) {
    error_code ec;
    boost::asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

boost::asio::awaitable<TlsResult> tlsClient(StreamPtr inner, std::string serverName,
                                            ContextPtr ctx) {
    auto impl = std::make_unique<TlsImpl>(std::move(*inner));
    inner.reset();
    SSL* s = impl->stream().native_handle();
    if (isIPLiteral(serverName)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), serverName.c_str());
    } else {
        SSL_set_tlsext_host_name(s, serverName.c_str());
        SSL_set1_host(s, serverName.c_str());
    }
    Context::Registration reg;
    if (ctx) {
        // Cancelling the socket's pending operation ends the handshake's wait with an error. The
        // raw pointer survives the move of `impl` into the result, since the TlsImpl stays where
        // it is on the heap.
        reg = ctx->onCancel([raw = impl.get()] {
            error_code ignored;
            raw->lowestLayer().cancel(ignored);
        });
    }
    auto [ec] = co_await impl->stream().async_handshake(
        ssl::stream_base::client, boost::asio::as_tuple(boost::asio::use_awaitable));
    // A cancel can land just as the handshake succeeds, leaving `ec` clear, so the context is
    // asked too.
    if (ec || (ctx && ctx->cancelled())) {
        error_code ignored;
        impl->lowestLayer().close(ignored);
        std::string why = ec ? ec.message() : "operation was canceled";
        co_return TlsResult{nullptr, "tls: " + why};
    }
    co_return TlsResult{std::make_unique<AnyStream>(std::move(impl)), {}};
}

}  // namespace orvo::netio
