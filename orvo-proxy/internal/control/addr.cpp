/*
 * Checks for the local control API: the address it listens on, the bearer token and the Host
 * header of a request. They work on plain text and keep no state.
 */
#include <openssl/crypto.h>

#include <boost/beast/core/string.hpp>

#include "control/server.hpp"
#include "netio/dial.hpp"
#include "upstream/upstream.hpp"

namespace orvo::control {

bool NormalizeControlAddr(const std::string& addr, std::string& normalized, std::string& err) {
    std::string host, port;
    if (!netio::splitHostPort(addr, host, port, err)) return false;
    if (host != "127.0.0.1" && host != "localhost") {
        err = "control addr must listen on localhost";
        return false;
    }
    int64_t number = 0;
    if (!upstream::parsePort(port, number, err)) return false;
    normalized = "127.0.0.1:" + port;
    return true;
}

bool tokenMatches(std::string_view authorization, const std::string& token) {
    const std::string expected = "Bearer " + token;
    // The comparison below reads the same count of bytes from both sides, so the lengths must
    // agree first.
    if (authorization.size() != expected.size()) return false;
    return CRYPTO_memcmp(authorization.data(), expected.data(), expected.size()) == 0;
}

bool hostAllowed(std::string_view host, int64_t port) {
    const std::string portText = std::to_string(port);
    for (std::string_view name : {std::string_view("127.0.0.1"), std::string_view("localhost")}) {
        // The length test comes first because the index and the last substr need a host that long;
        // "localhost:18080" must have 9 + 1 + 5 = 15 characters.
        if (host.size() == name.size() + 1 + portText.size() &&
            boost::beast::iequals(host.substr(0, name.size()), name) && host[name.size()] == ':' &&
            host.substr(name.size() + 1) == portText) {
            return true;
        }
        // Without a port the Host names the default port.
        if (port == 80 && boost::beast::iequals(host, name)) return true;
    }
    return false;
}

}  // namespace orvo::control
