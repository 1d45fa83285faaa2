/*
 * Writes the control API's replies as JSON text and decodes the body of a binding change. Replies
 * are put together by hand, with each piece of variable text passing through one escaping routine
 * that walks it byte by byte and checks its UTF-8. Decoding goes the other way through Boost.JSON:
 * small typed readers fill a request field by field, and the first value of a wrong type refuses
 * the whole body.
 */
#include "control/json.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cstdio>
#include <limits>

namespace orvo::control {

namespace {

constexpr std::string_view kHex = "0123456789abcdef";

void appendUnicodeEscape(std::string& out, unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
}

// Length of a valid UTF-8 sequence at s[i], or 0 when the bytes there are not one.
std::size_t utf8Length(std::string_view s, std::size_t i, unsigned& code) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    std::size_t n = 0;
    // The smallest code that really needs n bytes; a lower result means an overlong encoding.
    unsigned min = 0;
    // C0 and C1 could only begin overlong forms, and bytes from F5 up only codes beyond U+10FFFF,
    // so they fall through to 0 along with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2, code = c & 0x1F, min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3, code = c & 0x0F, min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4, code = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before its missing bytes are read.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        code = (code << 6) | (b(k) & 0x3F);
    }
    // E0 80 80 decodes to 0, below 0x800, and ED A0 80 to the surrogate 0xD800; both are refused
    // although their bytes have the right shape.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return n;
}

// Null succeeds without touching the output, so a key set to null counts as a missing one. A
// number written with a fraction or exponent, such as 8080.0, is parsed as a double and refused.
bool readInt64(const boost::json::value& v, int64_t& out) {
    if (v.is_null()) return true;
    if (v.is_int64()) {
        out = v.get_int64();
        return true;
    }
    if (v.is_uint64() &&
        v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        out = static_cast<int64_t>(v.get_uint64());
        return true;
    }
    return false;
}

bool readString(const boost::json::value& v, std::string& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = std::string(v.get_string());
    return true;
}

// Checks types only, with key names matched exactly; a false return may leave some fields already
// filled, so the caller must discard the result.
bool decodeUpstream(const boost::json::value& v, binding::UpstreamProxy& up) {
    if (v.is_null()) return true;
    if (!v.is_object()) return false;
    for (const auto& [key, value] : v.get_object()) {
        bool ok = true;
        if (key == "protocol")
            ok = readString(value, up.Protocol);
        else if (key == "host")
            ok = readString(value, up.Host);
        else if (key == "port")
            ok = readInt64(value, up.Port);
        else if (key == "username")
            ok = readString(value, up.Username);
        else if (key == "password")
            ok = readString(value, up.Password);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string jsonString(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            switch (c) {
                case '"':
                    out += "\\\"";
                    break;
                case '\\':
                    out += "\\\\";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '<':
                case '>':
                case '&':
                    appendUnicodeEscape(out, c);
                    break;
                default:
                    if (c < 0x20)
                        appendUnicodeEscape(out, c);
                    else
                        out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        unsigned code = 0;
        std::size_t n = utf8Length(text, i, code);
        if (n == 0) {
            // Only one byte is skipped per replacement, so valid text right after a broken
            // sequence survives: E2 82 41 gives two replacements and then "A".
            out += "\\ufffd";
            ++i;
            continue;
        }
        // JSON allows both raw, but older JavaScript took them as line ends inside a string
        // literal.
        if (code == 0x2028 || code == 0x2029) {
            appendUnicodeEscape(out, code);
        } else {
            out.append(text.substr(i, n));
        }
        i += n;
    }
    out += '"';
    return out;
}

std::string healthJSON(std::size_t bindings, int64_t uptimeMs, const std::string& version) {
    return "{\"bindings\":" + std::to_string(bindings) +
           ",\"ok\":true,\"uptimeMs\":" + std::to_string(uptimeMs) +
           ",\"version\":" + jsonString(version) + "}\n";
}

std::string listJSON(const std::vector<binding::BindingSnapshot>& bindings) {
    std::string out = "{\"bindings\":[";
    for (std::size_t i = 0; i < bindings.size(); ++i) {
        const auto& b = bindings[i];
        // The comma goes before each entry but the first, so an empty list comes out as [] with
        // nothing trailing.
        if (i) out += ',';
        out += "{\"viewId\":" + jsonString(b.ViewID) +
               ",\"localPort\":" + std::to_string(b.LocalPort) +
               ",\"upstream\":{\"protocol\":" + jsonString(b.Upstream.Protocol) +
               ",\"host\":" + jsonString(b.Upstream.Host) +
               ",\"port\":" + std::to_string(b.Upstream.Port) +
               ",\"hasAuth\":" + (b.Upstream.HasAuth ? "true" : "false") + "}}";
    }
    return out + "]}\n";
}

std::string boundJSON(int64_t localPort, const std::string& viewID) {
    return "{\"localPort\":" + std::to_string(localPort) +
           ",\"status\":\"ready\",\"viewId\":" + jsonString(viewID) + "}\n";
}

std::string removedJSON(const std::string& viewID) {
    return "{\"status\":\"removed\",\"viewId\":" + jsonString(viewID) + "}\n";
}

std::string stoppingJSON() {
    return "{\"status\":\"shutting_down\"}\n";
}

std::string errorJSON(const std::string& code, const std::string& message) {
    return "{\"code\":" + jsonString(code) + ",\"message\":" + jsonString(message) + "}\n";
}

bool decodePutBindingRequest(std::string_view body, PutBindingRequest& out) {
    boost::system::error_code ec;
    // With an error code passed in, malformed text is reported through it instead of by a syntax
    // exception; an empty body counts as malformed too.
    boost::json::value v = boost::json::parse(body, ec);
    if (ec) return false;
    // Filled apart from the caller's request, which therefore stays as it was when any key fails
    // halfway.
    PutBindingRequest r;
    if (v.is_object()) {
        for (const auto& [key, value] : v.get_object()) {
            bool ok = true;
            if (key == "localPort")
                ok = readInt64(value, r.LocalPort);
            else if (key == "upstream")
                ok = decodeUpstream(value, r.Upstream);
            if (!ok) return false;
        }
    } else if (!v.is_null()) {
        // A bare null has passed as a request with all fields at their defaults; arrays, strings,
        // numbers and booleans end here.
        return false;
    }
    out = r;
    return true;
}

}  // namespace orvo::control
