// Reads TL binary fields off a caller-owned byte range. Never throws and never reads outside the
// range: any failure sets a sticky error flag and every fetch then returns its zero value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "tl/tl_types.hpp"

namespace sonorix::tl {

class TlReader {
public:
    explicit TlReader(std::span<const std::uint8_t> data);
    TlReader(const std::uint8_t* data, std::size_t size);

    std::uint32_t fetch_uint32();
    std::int32_t fetch_int32();
    std::int64_t fetch_int64();
    std::uint32_t fetch_vector_size();
    Int256 fetch_int256();
    Int512 fetch_int512();
    Bytes fetch_raw(std::size_t size);
    Bytes fetch_bytes();
    std::string fetch_string();

    void set_error() { error_ = true; }
    bool ok() const { return !error_; }
    // True when nothing failed and the whole range was consumed.
    bool finish() const { return !error_ && pos_ == end_; }

private:
    // Points `data` at the next `size` bytes and advances; false (with the error set) when they
    // are not there or the reader has already failed.
    bool take(std::size_t size, const std::uint8_t*& data);
    std::span<const std::uint8_t> take_byte_string();
    template <std::size_t N>
    std::array<std::uint8_t, N> fetch_array();

    const std::uint8_t* pos_;
    const std::uint8_t* end_;
    bool error_ = false;
};

}  // namespace sonorix::tl
