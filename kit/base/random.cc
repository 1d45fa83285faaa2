/*
 * Draws bytes from RAND_bytes through one helper and shapes them into strings, UUID text or
 * integer ids. The string functions with an `out` parameter report failure as false, while the
 * others abort through RTC_CHECK because their return value has no room for an error.
 */
#include "kit/base/random.h"

#include <openssl/rand.h>

#include <array>
#include <vector>

#include "kit/base/checks.h"

namespace webrtc {
namespace {

// A zero length succeeds without touching OpenSSL. RAND_bytes returns 1 only on success, so both 0
// and -1 count as failure.
bool RandomBytes(void* out, size_t length) {
    return length == 0 || RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(length)) == 1;
}

template <typename T>
T RandomValue() {
    T value{};
    RTC_CHECK(RandomBytes(&value, sizeof(value))) << "no random bytes available";
    return value;
}

}  // namespace

bool CreateRandomString(size_t length, std::string_view table, std::string* out) {
    out->clear();
    // An empty table would make the modulo below divide by zero. With more than 256 characters,
    // say 300, `limit` would come out as 0, no byte would be accepted and the loop would never
    // end.
    if (table.empty() || table.size() > 256) return false;
    // Bytes at or above the largest multiple of the table size are redrawn, so every
    // character is equally likely.
    const size_t limit = 256 - 256 % table.size();
    std::vector<unsigned char> bytes(length);
    out->reserve(length);
    while (out->size() < length) {
        // Each round asks only for the characters still missing, so `want` never exceeds the size
        // of `bytes` and `out` never grows past `length`.
        const size_t want = length - out->size();
        if (!RandomBytes(bytes.data(), want)) {
            out->clear();
            return false;
        }
        for (size_t i = 0; i < want; ++i) {
            if (bytes[i] < limit) out->push_back(table[bytes[i] % table.size()]);
        }
    }
    return true;
}

bool CreateRandomString(size_t length, std::string* out) {
    return CreateRandomString(length, kIceCharacters, out);
}

std::string CreateRandomString(size_t length) {
    std::string result;
    RTC_CHECK(CreateRandomString(length, &result)) << "no random bytes available";
    return result;
}

std::string CreateRandomUuid() {
    std::array<uint8_t, 16> bytes{};
    RTC_CHECK(RandomBytes(bytes.data(), bytes.size())) << "no random bytes available";
    // Only the high four bits are replaced: 0xAB becomes 0x4B.
    bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
    // Only the top two bits are fixed, so the first hex digit of this byte is 8, 9, a or b; 0xFF
    // becomes 0xBF.
    bytes[8] = (bytes[8] & 0x3F) | 0x80;  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string uuid;
    uuid.reserve(36);
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before these bytes split the 32 digits into groups of 8-4-4-4-12, which makes
        // the 36 characters reserved above.
        if (i == 4 || i == 6 || i == 8 || i == 10) uuid.push_back('-');
        uuid.push_back(kHex[bytes[i] >> 4]);
        uuid.push_back(kHex[bytes[i] & 0x0F]);
    }
    return uuid;
}

uint32_t CreateRandomId() { return RandomValue<uint32_t>(); }

uint64_t CreateRandomId64() { return RandomValue<uint64_t>(); }

// Draws again for as long as the id is zero, so callers can keep 0 as a "no id" value.
uint32_t CreateRandomNonZeroId() {
    uint32_t id = 0;
    while (id == 0) id = CreateRandomId();
    return id;
}

}  // namespace webrtc
