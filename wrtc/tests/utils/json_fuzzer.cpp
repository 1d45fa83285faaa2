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

// Deeper than the parser lets a document nest.
constexpr int kMaxDepth = 40;

void Read(const json& value) {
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
}

// Each element is reached three ways: the handle iteration gives, the copy items() gives and,
// for members, the handle its key gives. All three must hold the same value, but only the first
// is walked further: walking each would cost three walks of every subtree per level.
void Walk(const json& value, int depth) {
    if (depth > kMaxDepth) return;
    Read(value);
    value.dump();
    try {
        const auto items = value.items();
        auto item = items.begin();
        size_t count = 0;
        for (const json& element : value) {
            if (item == items.end()) __builtin_trap();
            const std::string element_text = element.dump();
            if (item->value.dump() != element_text) __builtin_trap();
            if (value.is_object() && value[item->key].dump() != element_text) __builtin_trap();
            Walk(element, depth + 1);
            ++item;
            ++count;
        }
        if (item != items.end() || count != value.size()) __builtin_trap();
    } catch (const json::exception&) {
    }
    try {
        // One past the end of an array, or anything below a null, reads as null.
        if (value.is_array() || value.is_null()) {
            if (!value[value.size()].is_null()) __builtin_trap();
        }
        json missing = value["missing-key"];  // inserts into objects, passes nulls through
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
