// Small byte-span helpers: secure random fill, constant fill, bounded copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace bytes {

using binary = std::vector<uint8_t>;
using const_span = std::span<const uint8_t>;
using span = std::span<uint8_t>;

// A read-only {pointer, size} view of bytes.
struct memory_span {
    const uint8_t* data = nullptr;
    size_t size = 0;

    memory_span() = default;
    memory_span(const uint8_t* data, size_t size) : data(data), size(size) {}
    memory_span(const_span bytes) : data(bytes.data()), size(bytes.size()) {}  // NOLINT

    const_span view() const { return {data, size}; }
};

// Fills the span with cryptographically secure random bytes. Throws std::runtime_error when the
// generator cannot deliver, so that a failure never leaves predictable bytes behind.
void random_fill(span destination);

// The same as random_fill; an empty span is left alone.
void set_random(span destination);

void set_with_const(span destination, uint8_t value);

// Copies the source to the start of the destination. Throws std::out_of_range, copying nothing,
// when the destination is shorter than the source.
void copy(span destination, const_span source);

std::string to_string(const binary& data);

}  // namespace bytes
