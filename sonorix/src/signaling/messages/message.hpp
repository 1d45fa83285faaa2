// The signaling messages a private call exchanges with its peer: compact JSON objects whose
// "@type" names their kind. Readers are strict and throw on malformed input.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <wrtc/crypto/bytes.hpp>

#include "kit/base/byte_buffer.h"
#include "kit/base/copy_on_write_buffer.h"

namespace sonorix::signaling::messages {

class Message {
public:
    enum class Type : int32_t {
        InitialSetup = 0,
        Candidates = 1,
        NegotiateChannels = 2,
        MediaState = 3,
        Unknown = 4,
    };

    // The largest body of a custom record in an encrypted signaling packet.
    static constexpr uint32_t kMaxRawMessageSize = 1024 * 1024;

    virtual ~Message() = default;

    // The UTF-8 JSON text.
    virtual bytes::binary serialize() const = 0;

    // The kind named by "@type"; Unknown when it is missing, not a string or not one of ours.
    // Throws InvalidParams "Empty data" for no data, the JSON parser's error for text that is not
    // JSON, and json::exception "Not an object" for a root that is neither object nor null.
    static Type type(bytes::const_span data);

    // An unsigned decimal number at the start of the text (after white space), 0 when none.
    static uint32_t string_to_uint32(std::string_view text);

    // A custom record body: a 4-byte big-endian length of at most kMaxRawMessageSize and that
    // many bytes, with the reader moved past them. Nothing when the bytes do not hold one.
    static std::optional<webrtc::CopyOnWriteBuffer> deserialize_raw(
        webrtc::ByteBufferReader& reader);
};

}  // namespace sonorix::signaling::messages
