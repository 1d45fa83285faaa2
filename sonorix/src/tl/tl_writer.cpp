/*
 * Builds TL records by appending to one growing buffer, which result() hands over. Integers go out
 * byte by byte from the lowest, so the output does not depend on the host's byte order. Strings
 * share the store_bytes() path, which adds a length prefix and padding, while store_raw() adds
 * neither, so the receiver must already know that size.
 */
#include "tl/tl_writer.hpp"

#include <stdexcept>

namespace sonorix::tl {
namespace {

constexpr std::size_t kMaxShortLength = 253;
constexpr std::uint8_t kLongLengthMarker = 254;

}  // namespace

void TlWriter::store_u_int32(std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        buffer_.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

void TlWriter::store_int32(std::int32_t value) {
    store_u_int32(static_cast<std::uint32_t>(value));
}

void TlWriter::store_int64(std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    for (int shift = 0; shift < 64; shift += 8) {
        buffer_.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
}

void TlWriter::store_int256(const Int256& value) {
    store_raw(value);
}

void TlWriter::store_int512(const Int512& value) {
    store_raw(value);
}

void TlWriter::store_raw(std::span<const std::uint8_t> data) {
    buffer_.insert(buffer_.end(), data.begin(), data.end());
}

void TlWriter::store_bytes(std::span<const std::uint8_t> data) {
    const std::size_t length = data.size();
    // Checked before the first push, so a throw leaves the buffer as it was.
    if (length >= kMaxByteStringSize) {
        throw std::length_error("TL byte string too long");
    }
    std::size_t prefix = 1;
    if (length <= kMaxShortLength) {
        buffer_.push_back(static_cast<std::uint8_t>(length));
    } else {
        // The long form is the marker and three length bytes, lowest first: 300 (0x12C) becomes
        // 254, 0x2C, 0x01, 0x00.
        prefix = 4;
        buffer_.push_back(kLongLengthMarker);
        buffer_.push_back(static_cast<std::uint8_t>(length));
        buffer_.push_back(static_cast<std::uint8_t>(length >> 8));
        buffer_.push_back(static_cast<std::uint8_t>(length >> 16));
    }
    store_raw(data);
    // Rounds prefix plus data up to a multiple of 4: length 3 with prefix 1 needs 0 bytes, length
    // 4 needs 3.
    const std::size_t padding = (4 - (prefix + length) % 4) % 4;
    buffer_.insert(buffer_.end(), padding, 0);
}

void TlWriter::store_string(std::string_view text) {
    store_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

void TlWriter::store_vector_size(std::uint32_t count) {
    store_u_int32(count);
}

Bytes TlWriter::result() {
    Bytes out = std::move(buffer_);
    buffer_.clear();
    return out;
}

}  // namespace sonorix::tl
