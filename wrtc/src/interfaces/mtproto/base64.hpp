// Base64 as metadata writers produce it: whitespace anywhere and missing padding are accepted.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace wrtc::interfaces::mtproto {

// None when a character is outside the alphabet, text follows the padding, or a lone last
// character holds fewer than 8 bits.
std::optional<std::vector<uint8_t>> decode_base64_lenient(std::string_view text);

}  // namespace wrtc::interfaces::mtproto
