/*
 * Splits a version text at its dots and converts the three parts, giving the zero version as soon
 * as anything does not fit.
 */
#include "signaling/protocol_version.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace sonorix::signaling {
namespace {

constexpr size_t kParts = 3;

std::optional<int32_t> to_int(const std::string& part) {
    const char* begin = part.c_str();
    char* end = nullptr;
    // strtol sets errno on a range error but does not clear it on success, so an old ERANGE would
    // otherwise reject a good part.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    // The explicit limits matter where long has 64 bits: 3000000000 fits in it, but not in
    // int32_t.
    if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

ProtocolVersion ProtocolVersion::parse(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < text.size()) {
        const size_t dot = text.find('.', start);
        const size_t end = dot == std::string_view::npos ? text.size() : dot;
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (parts.size() != kParts) {
        return {};
    }
    ProtocolVersion version;
    int32_t* fields[kParts] = {&version.major, &version.minor, &version.patch};
    for (size_t i = 0; i < kParts; ++i) {
        const auto value = to_int(parts[i]);
        if (!value) {
            // "12.x.0" gives 0.0.0, not a half-filled 12.0.0.
            return {};
        }
        *fields[i] = *value;
    }
    return version;
}

}  // namespace sonorix::signaling
