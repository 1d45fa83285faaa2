#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace orvo::httpserver {

namespace http = boost::beast::http;

// The most a message head may take, and with it a chunk-size line (extensions included) and a
// trailer section, which the parser also needs whole in its read buffer.
inline constexpr std::size_t kMaxHeadBytes = 1 << 20;

// A parser of messages from outside (clients, origins, upstream proxies). Beast's header store
// keeps the lengths of a field's name and value in 16 bits and throws when a received field is
// longer, out of the read's completion; this parser refuses such a field as a head over its
// limit instead, in heads and trailers alike.
template <bool isRequest>
class MessageParser : public http::parser<isRequest, http::buffer_body> {
public:
    // The store's 16 bits less the line ending it keeps behind each part.
    static constexpr std::size_t kMaxFieldPart = std::numeric_limits<std::uint16_t>::max() - 2;

private:
    void on_field_impl(http::field name, boost::beast::string_view nameText,
                       boost::beast::string_view value, boost::beast::error_code& ec) override {
        if (nameText.size() > kMaxFieldPart || value.size() > kMaxFieldPart) {
            ec = http::error::header_limit;
            return;
        }
        this->get().insert(name, nameText, value);
    }
};

using RequestParser = MessageParser<true>;
using ResponseParser = MessageParser<false>;

// The read buffer of one message stream. A chunk-size line or a trailer section is only parsed
// once it is whole in the buffer, so without a bound a peer could make it grow without end; a
// bound one read beyond the head limit lets the parser report an oversized head as such, and
// makes anything else that doesn't fit a read error (buffer_overflow).
inline boost::beast::flat_buffer boundedReadBuffer(std::size_t headLimit = kMaxHeadBytes) {
    constexpr std::size_t kOneRead = 65536;
    return boost::beast::flat_buffer(headLimit + kOneRead);
}

}  // namespace orvo::httpserver
