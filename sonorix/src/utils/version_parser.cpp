/*
 * Splits the text at its dots, converts each part with strtol and accepts the result only when
 * exactly three parts all convert. Any failure gives the default 0.0.0, which a caller cannot tell
 * from a literal "0.0.0".
 */
#include "utils/version_parser.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace sonorix::utils {
namespace {

constexpr size_t kParts = 3;

std::optional<int32_t> to_int(const std::string& part) {
    const char* begin = part.c_str();
    char* end = nullptr;
    // strtol sets errno only on failure, so an old ERANGE would otherwise reject a good number.
    errno = 0;
    const long value = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || value < INT32_MIN || value > INT32_MAX) {
        return std::nullopt;
    }
    return static_cast<int32_t>(value);
}

}  // namespace

VersionParser VersionParser::parse(std::string_view text) {
    std::vector<std::string> parts;
    size_t start = 0;
    // "1.2.3." yields three parts because the loop ends at the final dot, while "1..3" yields an
    // empty middle part that to_int() rejects.
    while (start < text.size()) {
        const size_t dot = text.find('.', start);
        const size_t end = dot == std::string_view::npos ? text.size() : dot;
        parts.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    if (parts.size() != kParts) {
        return {};
    }
    VersionParser version;
    int32_t* fields[kParts] = {&version.major, &version.minor, &version.patch};
    for (size_t i = 0; i < kParts; ++i) {
        const auto value = to_int(parts[i]);
        if (!value) {
            return {};
        }
        *fields[i] = *value;
    }
    return version;
}

std::string VersionParser::to_string() const {
    return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

}  // namespace sonorix::utils
