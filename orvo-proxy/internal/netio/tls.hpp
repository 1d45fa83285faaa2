#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "netio/any_stream.hpp"
#include "netio/context.hpp"

namespace orvo::netio {

struct TlsResult {
    StreamPtr conn;
    std::string err;
};

// Runs a TLS client over `inner`: the peer's certificate is verified for `serverName` against
// the system's trust store (SSL_CERT_FILE / SSL_CERT_DIR are honoured). The server name is sent
// as SNI unless it is an IP literal. On failure the inner stream is closed.
boost::asio::awaitable<TlsResult> tlsClient(StreamPtr inner, std::string serverName,
                                            ContextPtr ctx);

}  // namespace orvo::netio
