/*
 * Builds the empty JSON values that the message writers fill, and turns finished values into bytes
 * and text or number members into integers.
 */
#include "signaling/messages/json_helpers.hpp"

#include <initializer_list>
#include <string>

#include "exceptions/exceptions.hpp"
#include "signaling/messages/message.hpp"

namespace sonorix::signaling::messages {

json empty_object() { return json::parse(std::string_view("{}")); }

json empty_array() { return json(std::initializer_list<json>{}); }

bytes::binary to_bytes(const json& value) {
    const std::string text = value.dump();
    return bytes::binary(text.begin(), text.end());
}

uint32_t read_string_or_number(const json& value, const char* error) {
    // Text without a leading number does not throw here: "42" gives 42, but "abc" gives 0, which
    // the caller has to judge.
    if (value.is_string()) return Message::string_to_uint32(value.get<std::string>());
    if (value.is_number()) return value.get<uint32_t>();
    throw InvalidParams(error);
}

}  // namespace sonorix::signaling::messages
