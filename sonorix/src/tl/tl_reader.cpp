/*
 * Decodes TL fields from a borrowed byte range by moving one cursor forward. The fetches go
 * through take(), which checks the bounds, advances the cursor and records a shortage, so a caller
 * can fetch a whole record and test ok() or finish() once at the end. The range must outlive the
 * reader; what the public fetches return are copies.
 */
#include "tl/tl_reader.hpp"

#include <algorithm>

namespace sonorix::tl {
namespace {

constexpr std::uint8_t kReaderMaxShortLength = 253;
constexpr std::uint8_t kReaderLongLengthMarker = 254;

std::uint64_t read_le(const std::uint8_t* data, std::size_t size) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Widened before the shift, because a byte promoted to int could not be shifted by 32 bits
        // or more.
        value |= std::uint64_t{data[i]} << (8 * i);
    }
    return value;
}

}  // namespace

TlReader::TlReader(std::span<const std::uint8_t> data)
    : pos_(data.data()), end_(data.data() + data.size()) {}

TlReader::TlReader(const std::uint8_t* data, std::size_t size) : pos_(data), end_(data + size) {}

bool TlReader::take(std::size_t size, const std::uint8_t*& data) {
    // Comparing against the bytes left, instead of forming pos_ + size first, keeps a huge size
    // from overflowing the pointer. A failed take leaves pos_ unmoved.
    if (error_ || static_cast<std::size_t>(end_ - pos_) < size) {
        error_ = true;
        return false;
    }
    data = pos_;
    pos_ += size;
    return true;
}

std::uint32_t TlReader::fetch_uint32() {
    const std::uint8_t* data = nullptr;
    return take(4, data) ? static_cast<std::uint32_t>(read_le(data, 4)) : 0;
}

std::int32_t TlReader::fetch_int32() {
    return static_cast<std::int32_t>(fetch_uint32());
}

std::int64_t TlReader::fetch_int64() {
    const std::uint8_t* data = nullptr;
    return take(8, data) ? static_cast<std::int64_t>(read_le(data, 8)) : 0;
}

std::uint32_t TlReader::fetch_vector_size() {
    return fetch_uint32();
}

template <std::size_t N>
std::array<std::uint8_t, N> TlReader::fetch_array() {
    std::array<std::uint8_t, N> out{};
    const std::uint8_t* data = nullptr;
    if (take(N, data)) {
        std::copy_n(data, N, out.begin());
    }
    return out;
}

Int256 TlReader::fetch_int256() {
    return fetch_array<32>();
}

Int512 TlReader::fetch_int512() {
    return fetch_array<64>();
}

Bytes TlReader::fetch_raw(std::size_t size) {
    const std::uint8_t* data = nullptr;
    return take(size, data) ? Bytes(data, data + size) : Bytes{};
}

// The span points into the caller's range. It is empty both for a zero-length string and after a
// failure; only ok() tells them apart.
std::span<const std::uint8_t> TlReader::take_byte_string() {
    const std::uint8_t* first = nullptr;
    if (!take(1, first)) {
        return {};
    }
    std::size_t length = *first;
    std::size_t prefix = 1;
    if (*first > kReaderMaxShortLength) {
        // 255 is neither a short length nor the long marker, so it fails the read.
        if (*first != kReaderLongLengthMarker) {
            error_ = true;
            return {};
        }
        const std::uint8_t* long_length = nullptr;
        if (!take(3, long_length)) {
            return {};
        }
        length = static_cast<std::size_t>(read_le(long_length, 3));
        prefix = 4;
    }
    const std::uint8_t* data = nullptr;
    const std::uint8_t* padding = nullptr;
    // The field ends on a multiple of 4 counted from its prefix: 5 bytes with prefix 1 give (4 - 6
    // % 4) % 4 = 2 padding bytes. The outer % 4 turns 4 into 0 for a field that already fits.
    if (!take(length, data) || !take((4 - (prefix + length) % 4) % 4, padding)) {
        return {};
    }
    return {data, length};
}

Bytes TlReader::fetch_bytes() {
    const auto data = take_byte_string();
    return Bytes(data.begin(), data.end());
}

std::string TlReader::fetch_string() {
    const auto data = take_byte_string();
    return std::string(data.begin(), data.end());
}

}  // namespace sonorix::tl
