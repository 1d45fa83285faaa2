// What a media channel's frame transformer needs of an end-to-end frame encryptor. Both calls
// come from the kit's encoded-frame threads, possibly several at once; an implementation
// serializes itself. An empty result means the frame cannot be sent or read and is dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wrtc::interfaces::media {

class E2EEncryptor {
public:
    virtual ~E2EEncryptor() = default;

    // The first `unencryptedPrefixSize` bytes of `frame` stay readable at the start of the result.
    virtual std::vector<uint8_t> encrypt(const std::vector<uint8_t>& frame,
                                         size_t unencryptedPrefixSize) = 0;
    virtual std::vector<uint8_t> decrypt(int64_t senderUserId,
                                         const std::vector<uint8_t>& frame) = 0;
};

}  // namespace wrtc::interfaces::media
