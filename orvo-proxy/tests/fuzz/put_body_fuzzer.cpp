// PUT bodies of the control API: decoding never crashes, and whatever decodes is written back as
// JSON that parses again with the same text values.
#include <boost/json/parse.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    orvo::control::PutBindingRequest request;
    if (!orvo::control::decodePutBindingRequest(body, request)) return 0;
    const auto& up = request.Upstream;
    for (const std::string* text : {&up.Protocol, &up.Host, &up.Username, &up.Password}) {
        boost::system::error_code ec;
        auto back = boost::json::parse(orvo::control::jsonString(*text), ec);
        if (ec || !back.is_string() || back.get_string() != *text) std::abort();
    }
    // Arbitrary bytes (not only valid UTF-8) must still give valid JSON.
    boost::system::error_code ec;
    boost::json::parse(orvo::control::jsonString(body), ec);
    if (ec) std::abort();
    return 0;
}
