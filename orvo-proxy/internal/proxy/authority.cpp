#include "proxy/authority.hpp"

#include <boost/asio/ip/address.hpp>

#include "netio/dial.hpp"
#include "netio/lookup.hpp"

namespace orvo::proxy {

namespace {

constexpr uint32_t kMaxPort = 65535;
// What an IPv6 address is written with, an IPv4 tail included.
constexpr std::string_view kIpv6Chars = "0123456789abcdefABCDEF:.";

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// Decimal digits only, 1-65535; leading zeros are only zeros.
std::optional<uint16_t> readPort(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint32_t>(c - '0');
        if (value > kMaxPort) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

std::string Authority::hostPort() const {
    return netio::joinHostPort(host, std::to_string(port));
}

std::string Authority::hostHeader() const {
    if (portGiven) return hostPort();
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

std::optional<Authority> readAuthority(std::string_view text, uint16_t defaultPort) {
    Authority out;
    std::string_view hostText;
    std::string_view rest;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string inside(text.substr(1, close - 1));
        // An IPv6 address only: no zone, no other kind of literal. The characters are checked
        // first, since the address parser stops at a NUL and would take what comes before it.
        if (inside.find_first_not_of(kIpv6Chars) != std::string::npos) return std::nullopt;
        boost::system::error_code ec;
        const auto v6 = boost::asio::ip::make_address_v6(inside, ec);
        if (ec) return std::nullopt;
        out.host = v6.to_string();
        rest = text.substr(close + 1);
    } else {
        const auto colon = text.find(':');
        hostText = text.substr(0, colon);
        rest = colon == std::string_view::npos ? std::string_view() : text.substr(colon);
        if (hostText.empty()) return std::nullopt;
        for (char c : hostText) {
            if (!isNameChar(c)) return std::nullopt;
        }
        out.host = std::string(hostText);
        // A number that resolvers take for an address is sent on as the address it is.
        if (auto address = netio::numericHost(out.host); address && address->is_v4()) {
            out.host = address->to_string();
        }
    }
    if (rest.empty()) {
        out.port = defaultPort;
        return out;
    }
    if (rest.front() != ':') return std::nullopt;
    const auto port = readPort(rest.substr(1));
    if (!port) return std::nullopt;
    out.port = *port;
    out.portGiven = true;
    return out;
}

}  // namespace orvo::proxy
