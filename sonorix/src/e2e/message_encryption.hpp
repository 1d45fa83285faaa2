// The symmetric layer of the conference end-to-end scheme: a message of any length encrypted
// under a secret with authenticated extra data, and a 32-byte header bound to an encrypted
// message's key. Peers decrypt what this produces, so every step is part of the wire format.
// Nothing throws on bad input; every rejection is an absent value.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "tl/tl_types.hpp"

namespace sonorix::e2e::chain {

class MessageEncryption {
public:
    using ByteSpan = std::span<const std::uint8_t>;
    // The 32-byte value whose first 16 bytes are the message key; media packets sign it.
    using LargeId = tl::Int256;

    static constexpr std::size_t kMessageKeySize = 16;
    static constexpr std::size_t kHeaderSize = 32;

    static tl::Bytes encrypt_data(ByteSpan data, ByteSpan secret, ByteSpan extra_data,
                                  LargeId* large_id = nullptr);
    // The second half of encrypt_data; the padded message's length must be a multiple of 16.
    static tl::Bytes encrypt_data_with_prefix(ByteSpan padded, ByteSpan secret, ByteSpan extra_data,
                                              LargeId* large_id = nullptr);
    static std::optional<tl::Bytes> decrypt_data(ByteSpan encrypted, ByteSpan secret,
                                                 ByteSpan extra_data, LargeId* large_id = nullptr);
    static std::optional<tl::Bytes> encrypt_header(ByteSpan header, ByteSpan encrypted_message,
                                                   ByteSpan secret);
    // No integrity check: a wrong secret gives 32 wrong bytes.
    static std::optional<tl::Bytes> decrypt_header(ByteSpan encrypted_header,
                                                   ByteSpan encrypted_message, ByteSpan secret);

    static void append_int32(tl::Bytes& out, std::uint32_t value);
    // Compares every byte pair, with no early exit.
    static bool const_time_equal(const std::uint8_t* a, const std::uint8_t* b, std::size_t size);
    static std::array<std::uint8_t, 32> slice_key(const std::array<std::uint8_t, 64>& value);
    static std::array<std::uint8_t, 16> slice_iv(const std::array<std::uint8_t, 64>& value);
};

}  // namespace sonorix::e2e::chain
