/*
 * Wraps boost::json values in a type that either owns a value or acts as a handle into another
 * json's tree. A handle shares the tree's root and keeps a path of object keys and array indexes,
 * which is walked again on each access. value() resolves the path for reading and yields null
 * where it leads nowhere, while mutable_value() resolves it for writing and throws. Indexing and
 * iteration return handles, so assigning to their results changes the original tree; items()
 * returns independent copies instead.
 */
#include <wrtc/utils/json.hpp>

#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace wrtc::utils {
namespace {

using namespace json_errors;

const boost::json::value& null_value() {
    // Never destroyed: threads may read values while the process exits.
    static const auto* const null = new boost::json::value();
    return *null;
}

}  // namespace

json::exception::exception(std::string message) : message(std::move(message)) {}
json::exception::~exception() = default;
const char* json::exception::what() const noexcept { return message.c_str(); }

void json::fail(const char* message) { throw exception(message); }

json::json() : json(from_value, boost::json::value()) {}

json::json(from_value_t, boost::json::value value)
    : root(std::make_shared<boost::json::value>(std::move(value))) {}

// Makes a handle: it shares the root, so writes through it are seen by everything else on that
// root.
json::json(std::shared_ptr<boost::json::value> root, std::vector<Step> path)
    : root(std::move(root)), path(std::move(path)), handle(true) {}

// Stores the text as a JSON string; it is not parsed, which is the job of parse().
json::json(std::string_view text) : json(from_value, boost::json::string(text)) {}

// Becomes an object if every element is a two-element array starting with a string, otherwise an
// array. Elements ["a",1] and ["a",2] give {"a":2}, while a single element that is no such pair
// makes the whole list an array. An empty list gives an empty array.
json::json(std::initializer_list<json> init) : json() {
    bool pairs = init.size() != 0;
    for (const json& element : init) {
        const boost::json::value& v = element.value();
        if (!v.is_array() || v.get_array().size() != 2 || !v.get_array()[0].is_string()) {
            pairs = false;
            break;
        }
    }
    if (pairs) {
        boost::json::object object;
        for (const json& element : init) {
            const boost::json::array& pair = element.value().get_array();
            object[pair[0].get_string()] = pair[1];  // a later equal key overwrites
        }
        *root = std::move(object);
    } else {
        boost::json::array array;
        array.reserve(init.size());
        for (const json& element : init) array.push_back(element.value());
        *root = std::move(array);
    }
}

// Copying a handle gives another handle to the same place; copying an owner duplicates its value.
json::json(const json& other)
    : root(other.handle ? other.root : std::make_shared<boost::json::value>(other.value())),
      path(other.path),
      handle(other.handle) {}

json::json(json&& other) noexcept
    : root(std::move(other.root)), path(std::move(other.path)), handle(other.handle) {}

json::~json() = default;

// Writes into the place this json refers to and never rebinds it, so assigning to a handle updates
// the shared tree.
json& json::operator=(const json& other) {
    boost::json::value copy = other.value();  // first: `other` may live inside our value
    mutable_value() = std::move(copy);
    return *this;
}

json& json::operator=(json&& other) {
    // A handle's value belongs to a shared tree, and a use count above one means handles into the
    // source exist; both cases fall back to copying so that others don't see the value vanish.
    if (!other.handle && other.root && other.root.use_count() == 1) {
        // Nobody else can see the source's value: take it instead of copying.
        boost::json::value taken = std::move(*other.root);
        mutable_value() = std::move(taken);
        return *this;
    }
    return *this = static_cast<const json&>(other);
}

// Malformed text raises boost::json's own error, not json::exception.
json json::parse(std::string_view text) { return json(from_value, boost::json::parse(text)); }

json json::parse(std::span<const uint8_t> bytes) {
    const std::string text(bytes.begin(), bytes.end());
    return parse(std::string_view(text));
}

// Missing keys, indexes out of range and steps into the wrong kind of value all resolve to the
// shared null. The reference points into the tree, so changing the tree can invalidate it.
const boost::json::value& json::value() const {
    if (!root) return null_value();  // moved from
    const boost::json::value* v = root.get();
    for (const Step& step : path) {
        if (const auto* key = std::get_if<std::string>(&step)) {
            if (!v->is_object()) return null_value();
            const auto it = v->get_object().find(*key);
            if (it == v->get_object().end()) return null_value();
            v = &it->value();
        } else {
            const size_t index = std::get<size_t>(step);
            if (!v->is_array() || index >= v->get_array().size()) return null_value();
            v = &v->get_array()[index];
        }
    }
    return *v;
}

// Const because it changes the shared tree, not the handle itself.
boost::json::value& json::mutable_value() const {
    if (!root) {
        // A moved-from owning json gets a fresh null to write into.
        const_cast<json*>(this)->root = std::make_shared<boost::json::value>();
    }
    boost::json::value* v = root.get();
    for (const Step& step : path) {
        if (const auto* key = std::get_if<std::string>(&step)) {
            if (!v->is_object()) fail(kNotAnObject);
            // Inserts a null under a missing key, so a handle can recreate its member. Arrays
            // differ: an index must already exist.
            v = &v->get_object()[*key];
        } else {
            const size_t index = std::get<size_t>(step);
            if (!v->is_array() || index >= v->get_array().size()) fail(kNotAnArray);
            v = &v->get_array()[index];
        }
    }
    return *v;
}

json json::operator[](std::string_view key) const {
    const boost::json::value& v = value();
    if (v.is_null()) return json(root ? root : std::make_shared<boost::json::value>(), path);
    if (!v.is_object()) fail(kNotAnObject);
    boost::json::object& object = mutable_value().get_object();
    // Looking up an absent key adds it as null: asking {"a":1} for "b" leaves {"a":1,"b":null}.
    // Use contains() to test without changing the object.
    if (object.find(key) == object.end()) object.emplace(key, nullptr);
    std::vector<Step> member_path = path;
    member_path.emplace_back(std::string(key));
    return json(root, std::move(member_path));
}

// The index isn't checked here: past the end, the handle reads as null and writing through it
// throws.
json json::at_index(size_t index) const {
    const boost::json::value& v = value();
    if (v.is_null()) return json(root ? root : std::make_shared<boost::json::value>(), path);
    if (!v.is_array()) fail(kNotAnArray);
    std::vector<Step> element_path = path;
    element_path.emplace_back(index);
    return json(root, std::move(element_path));
}

template <>
bool json::get<bool>() const {
    const boost::json::value& v = value();
    if (!v.is_bool()) fail(kNotABool);
    return v.get_bool();
}

template <>
std::string json::get<std::string>() const {
    const boost::json::value& v = value();
    if (!v.is_string()) fail(kNotAString);
    return std::string(v.get_string());
}

// Accepts only integers, so 1.0 fails with the caller's error text. A value above the int64_t
// range keeps its bits and comes out negative; casting back to uint64_t restores it.
int64_t json::get_integer(const char* error) const {
    const boost::json::value& v = value();
    if (v.is_int64()) return v.get_int64();
    if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
    fail(error);
}

bool json::contains(std::string_view key) const {
    const boost::json::value& v = value();
    return v.is_object() && v.get_object().contains(key);
}

// Also true for a handle whose place no longer exists and for a moved-from json.
bool json::is_null() const { return value().is_null(); }
bool json::is_bool() const { return value().is_bool(); }
bool json::is_number() const { return value().is_number(); }
bool json::is_string() const { return value().is_string(); }
bool json::is_array() const { return value().is_array(); }
bool json::is_object() const { return value().is_object(); }

bool json::empty() const {
    const boost::json::value& v = value();
    if (v.is_array()) return v.get_array().empty();
    if (v.is_object()) return v.get_object().empty();
    // Scalars and null are not empty, although size() gives 0 for them.
    return false;
}

size_t json::size() const {
    const boost::json::value& v = value();
    if (v.is_array()) return v.get_array().size();
    if (v.is_object()) return v.get_object().size();
    return 0;
}

bool json::operator==(std::string_view text) const {
    const boost::json::value& v = value();
    return v.is_string() && std::string_view(v.get_string()) == text;
}

void json::push_back(const json& other) {
    // Copied first, so a json can be appended to itself.
    boost::json::value copy = other.value();
    // A null is not turned into an array; it fails like any other kind.
    if (!value().is_array()) fail(kNotAnArray);
    mutable_value().get_array().push_back(std::move(copy));
}

// Takes a snapshot: the entries own copies, so changing them leaves this json alone. Array
// elements get an empty key.
iterable_items json::items() const {
    const boost::json::value& v = value();
    std::vector<iteration_proxy_value> result;
    if (v.is_object()) {
        result.reserve(v.get_object().size());
        for (const auto& member : v.get_object()) {
            result.push_back({std::string(member.key()), json(from_value, member.value())});
        }
    } else if (v.is_array()) {
        result.reserve(v.get_array().size());
        for (const auto& element : v.get_array()) result.push_back({std::string(), json(from_value, element)});
    } else {
        fail(kNotArrayOrObject);
    }
    return iterable_items(std::move(result));
}

// Builds one handle per member or element up front, so writing to a loop variable reaches the
// tree. Elements added later are not in the list.
iterable<json> json::begin() const {
    const boost::json::value& v = value();
    auto elements = std::make_shared<std::vector<json>>();
    if (v.is_object()) {
        elements->reserve(v.get_object().size());
        for (const auto& member : v.get_object()) {
            std::vector<Step> member_path = path;
            member_path.emplace_back(std::string(member.key()));
            elements->push_back(json(root, std::move(member_path)));
        }
    } else if (v.is_array()) {
        elements->reserve(v.get_array().size());
        for (size_t i = 0; i < v.get_array().size(); ++i) {
            std::vector<Step> element_path = path;
            element_path.emplace_back(i);
            elements->push_back(json(root, std::move(element_path)));
        }
    } else {
        fail(kNotIterable);
    }
    return iterable<json>(std::move(elements), 0);
}

iterable<json> json::end() const {
    const boost::json::value& v = value();
    if (!v.is_object() && !v.is_array()) fail(kNotIterable);
    // Needs no handles: it carries just the element count as its position.
    return iterable<json>(nullptr, size());
}

std::string json::dump() const { return boost::json::serialize(value()); }

std::ostream& operator<<(std::ostream& os, const json& value) { return os << value.dump(); }

}  // namespace wrtc::utils
