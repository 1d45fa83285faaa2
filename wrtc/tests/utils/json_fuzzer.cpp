// Parses arbitrary text as JSON and walks whatever comes out through every reading operation,
// so handle resolution, insertion and typed reads meet hostile documents.
#include <wrtc/utils/json.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <string>

namespace {

using wrtc::utils::json;

void Walk(const json& value, int depth) {
    if (depth > 40) return;
    try {
        value.get<bool>();
    } catch (const json::exception&) {
    }
    try {
        value.get<long>();
    } catch (const json::exception&) {
    }
    try {
        value.get<std::string>();
    } catch (const json::exception&) {
    }
    value.empty();
    value.contains("a");
    value.dump();
    try {
        for (const auto& item : value.items()) {
            Walk(item.value, depth + 1);
            if (!item.key.empty()) Walk(value[item.key], depth + 1);
        }
        for (const json& element : value) Walk(element, depth + 1);
        json missing = value["missing-key"];  // inserts into objects, passes nulls through
        Walk(value[value.size()], depth + 1);  // one past the end
        missing = json({{"k", 1}});
    } catch (const json::exception&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    json doc;
    try {
        doc = json::parse(std::span<const uint8_t>(data, size));
    } catch (const std::exception&) {
        return 0;  // malformed text is the parser's business
    }
    Walk(doc, 0);
    return 0;
}
