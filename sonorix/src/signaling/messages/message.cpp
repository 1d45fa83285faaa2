/*
 * Tells the kind of a message from its tag and provides the low-level readers for numbers in text
 * and for length-prefixed bodies.
 */
#include "signaling/messages/message.hpp"

#include <sstream>
#include <string>

#include <wrtc/utils/json.hpp>

#include "exceptions/exceptions.hpp"

namespace sonorix::signaling::messages {

Message::Type Message::type(bytes::const_span data) {
    if (data.empty()) {
        throw InvalidParams("Empty data");
    }
    const wrtc::utils::json root = wrtc::utils::json::parse(data);
    const wrtc::utils::json kind = root["@type"];
    if (kind == "InitialSetup") return Type::InitialSetup;
    if (kind == "Candidates") return Type::Candidates;
    if (kind == "NegotiateChannels") return Type::NegotiateChannels;
    if (kind == "MediaState") return Type::MediaState;
    return Type::Unknown;
}

uint32_t Message::string_to_uint32(std::string_view text) {
    std::istringstream stream{std::string(text)};
    uint32_t value = 0;
    stream >> value;
    return value;
}

std::optional<webrtc::CopyOnWriteBuffer> Message::deserialize_raw(webrtc::ByteBufferReader& reader) {
    uint32_t length = 0;
    // ReadUInt32 moves the reader, so Length() counts only what follows the prefix: a length of 5
    // with 3 bytes left gives nothing. After such a refusal the prefix is already consumed.
    if (!reader.ReadUInt32(&length) || length > kMaxRawMessageSize || reader.Length() < length) {
        return std::nullopt;
    }
    // The body is copied before Consume moves the position that Data() points to.
    webrtc::CopyOnWriteBuffer body(reader.Data(), length);
    reader.Consume(length);
    return body;
}

}  // namespace sonorix::signaling::messages
