// AES-256 in CBC mode (no padding) and in CTR mode with the MTProto 2.0 key and IV derivation.
#pragma once

#include <array>
#include <cstdint>

#include <wrtc/crypto/bytes.hpp>

namespace openssl {

struct AesCbc {
    static constexpr size_t kBlockSize = 16;
    using Key = std::array<uint8_t, 32>;
    using Iv = std::array<uint8_t, kBlockSize>;

    // Both return as many bytes as `data` holds. A length that is not a multiple of the block
    // size throws std::invalid_argument: without padding such data cannot be processed.
    static bytes::binary encrypt(bytes::const_span data, const Key& key, Iv iv);
    static bytes::binary decrypt(bytes::const_span data, const Key& key, Iv iv);
};

class Aes {
public:
    // The key and IV of one message; both are wiped when it is destroyed.
    struct KeyIv {
        bytes::secret_array<32> key{};
        bytes::secret_array<16> iv{};
    };

    static constexpr size_t kMessageKeySize = 16;
    // prepare_key_iv reads auth-key bytes [x, x + kAuthKeySpan).
    static constexpr size_t kAuthKeySpan = 76;

    // Derives the key and IV of one message from the shared auth key and the message key; x is
    // the direction offset into the auth key.
    static KeyIv prepare_key_iv(const uint8_t* authKey, const uint8_t* msgKey, int32_t x);

    // AES-256-CTR over `data` into `output` (data.size bytes; the two may be the same buffer).
    // The counter block starts at keyIv.iv and is left advanced past every block this call
    // touched, a final partial block included, so a following call starts on a fresh block.
    static void process_ctr(bytes::memory_span data, uint8_t* output, KeyIv& keyIv);
};

}  // namespace openssl
