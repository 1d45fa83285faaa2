// Small JSON helpers shared by the message readers and writers.
#pragma once

#include <cstdint>
#include <string_view>

#include <wrtc/crypto/bytes.hpp>
#include <wrtc/utils/json.hpp>

namespace sonorix::signaling::messages {

using wrtc::utils::json;

json empty_object();
json empty_array();
bytes::binary to_bytes(const json& value);

// A number given as a decimal string or as a JSON integer: a string goes through
// Message::string_to_uint32, a number through the typed read; anything else throws
// InvalidParams with `error`.
uint32_t read_string_or_number(const json& value, const char* error);

}  // namespace sonorix::signaling::messages
