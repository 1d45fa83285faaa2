// Small byte-span helpers: secure random fill, constant fill, bounded copy, and holders of
// secrets that wipe them when they are destroyed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace bytes {

using binary = std::vector<uint8_t>;
using const_span = std::span<const uint8_t>;
using span = std::span<uint8_t>;

// Overwrites the bytes with zeros in a way the compiler may not leave out as a dead store.
void wipe(span destination) noexcept;

// An allocator that wipes every block before it gives it back to Upstream, so that a vector
// leaves no copy of its contents behind, also when it grows.
template <class Upstream = std::allocator<uint8_t>>
struct wiping_allocator {
    using value_type = uint8_t;
    template <class U>
    struct rebind {
        static_assert(std::is_same_v<U, uint8_t>, "wiping_allocator holds bytes only");
        using other = wiping_allocator;
    };

    uint8_t* allocate(size_t size) { return Upstream().allocate(size); }
    void deallocate(uint8_t* data, size_t size) noexcept {
        wipe(span(data, size));
        Upstream().deallocate(data, size);
    }
    friend bool operator==(const wiping_allocator&, const wiping_allocator&) { return true; }
};

// Bytes of a secret (a private exponent, a shared key), wiped when the vector is destroyed.
using secret_binary = std::vector<uint8_t, wiping_allocator<>>;

// A fixed-size secret (a seed, a derived key), wiped when it is destroyed; otherwise a plain
// std::array of bytes.
template <size_t N>
struct secret_array : std::array<uint8_t, N> {
    ~secret_array() { wipe(*this); }
};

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
