// Targets of CONNECT requests, absolute URLs and Host headers: reading never crashes; what reads
// carries no user part, path, query or blank an upstream could read otherwise, and the form
// written from it for the upstream reads back as the same host and port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "proxy/authority.hpp"

namespace {

constexpr uint16_t kDefaultPort = 443;

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

void check(bool holds) {
    if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto read = orvo::proxy::readAuthority(text, kDefaultPort);
    if (!read) return 0;
    check(!read->host.empty() && read->port != 0);
    check(text.find_first_of("@/?#% \t\r\n") == std::string_view::npos);
    const bool v6 = read->host.find(':') != std::string::npos;
    if (!v6) {
        for (char c : read->host) check(isNameChar(c));
    }
    const std::string written = read->hostPort();
    const auto again = orvo::proxy::readAuthority(written, kDefaultPort);
    check(again && again->host == read->host && again->port == read->port && again->portGiven);
    const auto header = orvo::proxy::readAuthority(read->hostHeader(), kDefaultPort);
    check(header && header->host == read->host && header->port == read->port);
    return 0;
}
