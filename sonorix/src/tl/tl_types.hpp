// Value types shared by the TL writer, reader and schema records.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace sonorix::tl {

using Bytes = std::vector<std::uint8_t>;
using Int256 = std::array<std::uint8_t, 32>;
using Int512 = std::array<std::uint8_t, 64>;

// A byte-string length prefix has three bytes in its long form, so it cannot express this size.
inline constexpr std::size_t kMaxByteStringSize = std::size_t{1} << 24;

}  // namespace sonorix::tl
