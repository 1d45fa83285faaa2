// The shared key of a private call together with the side this end plays, which picks the key
// material of each direction. The key is wiped when its last holder lets it go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <utility>

#include <wrtc/crypto/bytes.hpp>

namespace sonorix::signaling::crypto {

struct EncryptionKey {
    static constexpr size_t kSize = 256;
    using Bytes = bytes::secret_array<kSize>;

    EncryptionKey(std::shared_ptr<const Bytes> key, bool is_outgoing)
        : key(std::move(key)), is_outgoing(is_outgoing) {
        if (!this->key) throw std::invalid_argument("EncryptionKey without key");
    }

    std::shared_ptr<const Bytes> key;
    bool is_outgoing;  // this side placed the call
};

}  // namespace sonorix::signaling::crypto
