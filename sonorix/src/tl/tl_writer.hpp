// Appends TL binary fields (little-endian integers, padded byte-strings, bare vectors) to a buffer.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "tl/tl_types.hpp"

namespace sonorix::tl {

class TlWriter {
public:
    void store_u_int32(std::uint32_t value);
    void store_int32(std::int32_t value);
    void store_int64(std::int64_t value);
    void store_int256(const Int256& value);
    void store_int512(const Int512& value);
    void store_raw(std::span<const std::uint8_t> data);
    // Throws std::length_error for kMaxByteStringSize bytes or more: the wire format cannot
    // carry them, and a silently cut length would corrupt everything after it.
    void store_bytes(std::span<const std::uint8_t> data);
    void store_string(std::string_view text);
    void store_vector_size(std::uint32_t count);

    // Hands the buffer over and leaves the writer empty.
    Bytes result();

private:
    Bytes buffer_;
};

}  // namespace sonorix::tl
