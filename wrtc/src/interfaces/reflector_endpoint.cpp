/*
 * Turns a peer behind the reflector into a host name and back. The name holds the server id and
 * the peer's suffix in decimal: server 7 and suffix 1234 give reflector-7-1234.reflector.
 * Formatting and parsing build the start of the name with the same function, so they stay in step.
 */
#include <wrtc/interfaces/reflector_endpoint.hpp>

#include <limits>

namespace wrtc::interfaces::reflector {
namespace {

constexpr std::string_view kNamePrefix = "reflector-";
constexpr std::string_view kNameEnd = ".reflector";
constexpr size_t kMinNameSize = 10;

// The closing dash keeps ids apart: without it the prefix for server 1 would also match names of
// server 12.
std::string server_prefix(uint8_t serverId) {
    return std::string(kNamePrefix) + std::to_string(serverId) + "-";
}

}  // namespace

std::string format_endpoint_name(uint8_t serverId, uint32_t suffix) {
    return server_prefix(serverId) + std::to_string(suffix) + std::string(kNameEnd);
}

webrtc::SocketAddress endpoint_address(uint8_t serverId, uint32_t suffix,
                                       const webrtc::SocketAddress& server, bool resolved) {
    webrtc::SocketAddress address(format_endpoint_name(serverId, suffix), server.port());
    if (resolved) address.SetResolvedIP(server.ipaddr());
    return address;
}

bool is_endpoint_name(std::string_view host, uint8_t serverId) {
    const std::string prefix = server_prefix(serverId);
    return host.size() >= kMinNameSize && host.size() >= prefix.size() + kNameEnd.size() &&
           host.starts_with(prefix) && host.ends_with(kNameEnd);
}

ParsedEndpoint parse_endpoint_name(std::string_view host, uint8_t serverId) {
    ParsedEndpoint result;
    if (!is_endpoint_name(host, serverId)) return result;
    const size_t prefixSize = server_prefix(serverId).size();
    // The name check ensures that the subtraction cannot wrap. The name reflector-7-.reflector
    // passes it with nothing in between and ends as BadSuffix, as does a suffix of 0.
    const std::optional<uint32_t> suffix =
        parse_decimal_uint32(host.substr(prefixSize, host.size() - prefixSize - kNameEnd.size()));
    if (!suffix || *suffix == 0) {
        result.status = ParsedEndpoint::Status::BadSuffix;
        return result;
    }
    result.status = ParsedEndpoint::Status::Ok;
    result.suffix = *suffix;
    return result;
}

std::optional<uint32_t> parse_decimal_uint32(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<uint64_t>(c - '0');
        // Tested after each digit: the value before a step is at most 4294967295, so ten times
        // that plus 9 fits in 64 bits. 4294967296 is refused; leading zeros are accepted, so 007
        // gives 7.
        if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace wrtc::interfaces::reflector
