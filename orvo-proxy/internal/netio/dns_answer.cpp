#include "netio/dns_answer.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace orvo::netio {

namespace asio = boost::asio;
using asio::ip::address;

namespace {

constexpr int kAliasType = 5;  // CNAME

uint16_t read16(const uint8_t* at) {
    return static_cast<uint16_t>((at[0] << 8) | at[1]);
}

// Steps over the name at `pos`; false when it runs past the message or is malformed.
bool skipName(const uint8_t* msg, std::size_t len, std::size_t& pos) {
    for (std::size_t labels = 0; labels < 128; ++labels) {
        if (pos >= len) return false;
        const uint8_t n = msg[pos];
        if ((n & 0xc0) == 0xc0) {
            pos += 2;
            return pos <= len;
        }
        if ((n & 0xc0) != 0) return false;
        pos += 1 + n;
        if (n == 0) return pos <= len;
    }
    return false;
}

// The name at `pos` in lower case, its labels joined by dots, following compression pointers;
// nothing when it is malformed or longer than a name may be.
std::optional<std::string> readName(const uint8_t* msg, std::size_t len, std::size_t pos) {
    std::string name;
    std::size_t length = 0;
    for (std::size_t steps = 0; steps < 256; ++steps) {
        if (pos >= len) return std::nullopt;
        const uint8_t n = msg[pos];
        if ((n & 0xc0) == 0xc0) {
            if (pos + 1 >= len) return std::nullopt;
            pos = static_cast<std::size_t>(((n & 0x3f) << 8) | msg[pos + 1]);
            continue;
        }
        if ((n & 0xc0) != 0) return std::nullopt;
        if (n == 0) return name;
        length += n + 1u;
        if (length > 255 || pos + 1 + n > len) return std::nullopt;
        if (!name.empty()) name += '.';
        for (const uint8_t c : std::span(msg + pos + 1, n)) {
            name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        }
        pos += 1 + n;
    }
    return std::nullopt;
}

}  // namespace

int recordType(Family family) {
    return family == Family::v4 ? 1 : 28;
}

std::vector<address> answerAddresses(std::span<const uint8_t> answer, Family family,
                                     std::size_t most) {
    const uint8_t* msg = answer.data();
    const std::size_t len = answer.size();
    std::vector<address> found;
    constexpr std::size_t kHeader = 12;
    if (len < kHeader || read16(msg + 4) != 1) return found;
    std::size_t pos = kHeader;
    auto wanted = readName(msg, len, pos);
    if (!wanted || !skipName(msg, len, pos)) return found;
    pos += 4;  // type and class of the question
    const std::size_t records = std::min<std::size_t>(read16(msg + 6), kMaxAnswerRecords);
    const int addressType = recordType(family);
    for (std::size_t i = 0; i < records && found.size() < most; ++i) {
        const std::size_t owner = pos;
        if (!skipName(msg, len, pos) || pos + 10 > len) break;
        const int type = read16(msg + pos);
        const int cls = read16(msg + pos + 2);
        const std::size_t size = read16(msg + pos + 8);
        const std::size_t data = pos + 10;
        if (data + size > len) break;
        pos = data + size;
        if (cls != kInternetClass || (type != addressType && type != kAliasType)) continue;
        if (readName(msg, len, owner) != wanted) continue;
        if (type == kAliasType) {
            if (auto alias = readName(msg, len, data)) wanted = std::move(alias);
        } else if (family == Family::v4 && size == 4) {
            asio::ip::address_v4::bytes_type bytes;
            std::memcpy(bytes.data(), msg + data, 4);
            found.emplace_back(asio::ip::address_v4(bytes));
        } else if (family == Family::v6 && size == 16) {
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), msg + data, 16);
            found.emplace_back(asio::ip::address_v6(bytes));
        }
    }
    return found;
}

}  // namespace orvo::netio
