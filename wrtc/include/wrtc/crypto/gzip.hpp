// gzip compression and size-limited decompression of gzip or zlib data.
#pragma once

#include <cstddef>
#include <optional>

#include <wrtc/crypto/bytes.hpp>

namespace bytes {

class GZip {
public:
    // True for data starting with a gzip header or a default-level zlib header.
    static bool is_gzip(const_span data);

    // The gzip form of the data at the highest compression level; empty only when zlib cannot
    // be set up.
    static binary zip(const_span data);

    // The inflated data, or nothing when the data is damaged or truncated, when zlib cannot be
    // set up, or when more than `limit` bytes had been produced before a further inflate step
    // was needed (0 means no limit). The step that ends the stream is not checked, so a result
    // may exceed the limit by at most one step's output.
    static std::optional<binary> unzip(const_span data, size_t limit);
};

}  // namespace bytes
