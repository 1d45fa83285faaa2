// What a destroyed object left behind in its storage, for tests of secrets that must be wiped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace leftover {

// The bytes of `storage` as they are in memory. The compiler may take the storage of an object
// whose life has ended for undefined; the empty asm tells it that the bytes may have changed, so
// they are read as they really are.
template <size_t N>
std::vector<uint8_t> read(const unsigned char (&storage)[N]) {
    asm volatile("" : : "r"(storage) : "memory");
    return {storage, storage + N};
}

}  // namespace leftover
