#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::proxy {

// A request's target host and port as this program reads them. What goes on to an upstream is
// written from these fields, never copied from the client's text, so that the loop guard and
// every hop after it read one and the same target.
struct Authority {
    std::string host;  // a name, a dotted-quad IPv4 address, or an IPv6 address without brackets
    uint16_t port = 0;
    bool portGiven = false;  // the text named the port; else it is the default

    // host:port, the host in brackets when it is an IPv6 address.
    std::string hostPort() const;
    // The same, less the port when the text had none: the Host header's form.
    std::string hostHeader() const;
};

// Reads `text` strictly as a host, optionally followed by ':' and a port of decimal digits from
// 1 to 65535, `defaultPort` standing in for an absent one. The host is a name of letters,
// digits, '-', '.' and '_', an IPv4 address (every numeric spelling the C library reads as one
// comes out as a dotted quad), or an IPv6 address in brackets. Anything else (a user part, a
// path, a query, a sign, trailing characters, a port out of range, an empty port) reads as
// nothing.
std::optional<Authority> readAuthority(std::string_view text, uint16_t defaultPort);

}  // namespace orvo::proxy
