// One-shot digests and MACs.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <wrtc/crypto/bytes.hpp>

namespace openssl {

struct Sha1 {
    static constexpr size_t kSize = 20;
    static bytes::binary digest(bytes::const_span data);
};

struct Sha256 {
    static constexpr size_t kSize = 32;
    static bytes::binary digest(bytes::const_span data);
    // The digest of `first` followed by `second`, without joining them first.
    static std::array<uint8_t, kSize> concat(bytes::memory_span first, bytes::memory_span second);
};

struct Sha512 {
    static constexpr size_t kSize = 64;
    static std::array<uint8_t, kSize> digest(bytes::const_span data);
};

struct Hmac {
    static std::array<uint8_t, Sha256::kSize> sha256(bytes::const_span key, bytes::const_span data);
    static std::array<uint8_t, Sha512::kSize> sha512(bytes::const_span key, bytes::const_span data);
};

}  // namespace openssl
