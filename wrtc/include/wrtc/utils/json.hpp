// The library's JSON value over Boost.JSON: either a value of its own or a handle into a parent
// document. A key lookup inserts a missing member as null and passes a null through, so a chain
// of lookups through absent members ends in null and fails only at the typed get<T>().
// Assigning a json to a handle writes a deep copy into the parent: that is how members are added.
//
//   json payload = {{"ufrag", ufrag}, {"ssrc", ssrc}};
//   payload["fingerprints"] = json(std::initializer_list<json>{});
//   payload["fingerprints"].push_back({{"hash", "sha-256"}});
//   auto answer = json::parse(text);
//   auto port = answer["transport"]["port"].get<int>();   // throws json::exception if absent
//
// A handle keeps its document alive and finds its place again by the path of keys and indexes
// that led to it, so it never points at freed memory: inserting a member, restructuring the
// parent or destroying the json it came from leaves it safe. A handle whose place no longer
// exists reads as null, and writing through it throws "Not an object" or "Not an array".
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace wrtc::utils {

class json;

// The texts of json::exception.
namespace json_errors {
inline constexpr const char* kNotAnObject = "Not an object";
inline constexpr const char* kNotAnArray = "Not an array";
inline constexpr const char* kNotArrayOrObject = "Not an array or object";
inline constexpr const char* kNotIterable = "Not iterable";
inline constexpr const char* kNotABool = "JSON value is not a bool";
inline constexpr const char* kNotAnInteger = "JSON value is not an integer";
inline constexpr const char* kNotAString = "JSON value is not a string";
inline constexpr const char* kNotANumber = "JSON value is not a number";
inline constexpr const char* kEnumNotIntegral = "JSON enum value not integral";
}  // namespace json_errors

// One element of json::items(): the member's key (empty for array elements) and a copy of its
// value.
struct iteration_proxy_value;

class iterable_items;

// An iterator over the elements of an array or the member values of an object, as handles.
template <typename T>
class iterable;

class json {
public:
    class exception : public std::exception {
    public:
        explicit exception(std::string message);
        ~exception() override;
        const char* what() const noexcept override;

    private:
        std::string message;
    };

    json();
    json(std::initializer_list<json> init);
    json(std::string_view text);  // NOLINT: implicit by design
    json(const std::string& text) : json(std::string_view(text)) {}  // NOLINT
    json(const char* text) : json(std::string_view(text)) {}           // NOLINT
    template <typename T>
        requires std::is_same_v<T, bool>
    json(T value) : json(from_value, boost::json::value(value)) {}  // NOLINT
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    json(T value) : json(from_value, make_integer(value)) {}  // NOLINT
    template <typename T>
        requires std::is_floating_point_v<T>
    json(T value) : json(from_value, boost::json::value(static_cast<double>(value))) {}  // NOLINT
    template <typename T>
        requires std::is_enum_v<T>
    json(T value) : json(static_cast<std::underlying_type_t<T>>(value)) {}  // NOLINT
    template <typename T>
    json(const std::vector<T>& values) : json(from_value, boost::json::array()) {  // NOLINT
        for (const T& v : values) push_back(json(v));
    }

    // A copy of a handle refers to the same place; a copy of an owning json owns a deep copy.
    json(const json& other);
    json(json&& other) noexcept;
    // Writes a deep copy of the source's value into this json's value (through a handle: into
    // the parent document).
    json& operator=(const json& other);
    json& operator=(json&& other);
    ~json();

    // Boost.JSON's parser with default options; malformed text throws its error
    // (boost::system::system_error), not json::exception.
    static json parse(std::string_view text);
    static json parse(std::span<const uint8_t> bytes);

    json operator[](std::string_view key) const;
    json operator[](const char* key) const { return (*this)[std::string_view(key)]; }
    json operator[](const std::string& key) const { return (*this)[std::string_view(key)]; }
    // The index is not checked against the length here: a handle past the end reads as null.
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
    json operator[](T index) const {
        return at_index(static_cast<size_t>(index));
    }

    template <typename T>
    T get() const;

    bool contains(std::string_view key) const;
    // The kind of the value; a handle whose place no longer exists is null. A number is an
    // integer of either sign or a double.
    bool is_null() const;
    bool is_bool() const;
    bool is_number() const;
    bool is_string() const;
    bool is_array() const;
    bool is_object() const;
    // True for an array or object without elements; false for everything else, null included.
    bool empty() const;
    // Elements of an array or members of an object; 0 for every other kind.
    size_t size() const;
    bool operator==(std::string_view text) const;

    void push_back(const json& other);

    iterable_items items() const;
    iterable<json> begin() const;
    iterable<json> end() const;

    // Compact text from Boost.JSON's serializer.
    std::string dump() const;
    friend std::ostream& operator<<(std::ostream& os, const json& value);

private:
    using Step = std::variant<std::string, size_t>;

    struct from_value_t {};
    static constexpr from_value_t from_value{};
    json(from_value_t, boost::json::value value);
    json(std::shared_ptr<boost::json::value> root, std::vector<Step> path);

    template <typename T>
    static boost::json::value make_integer(T value) {
        if constexpr (std::is_signed_v<T>) {
            return boost::json::value(static_cast<int64_t>(value));
        } else {
            return boost::json::value(static_cast<uint64_t>(value));
        }
    }

    json at_index(size_t index) const;
    // The value, or a null when a handle's place no longer exists.
    const boost::json::value& value() const;
    // The value for writing; throws when a handle's place no longer exists.
    boost::json::value& mutable_value() const;
    int64_t get_integer(const char* error) const;
    [[noreturn]] static void fail(const char* message);

    std::shared_ptr<boost::json::value> root;
    std::vector<Step> path;
    bool handle = false;
};

struct iteration_proxy_value {
    std::string key;
    json value;
};

class iterable_items {
public:
    using const_iterator = std::vector<iteration_proxy_value>::const_iterator;
    explicit iterable_items(std::vector<iteration_proxy_value> items) : items(std::move(items)) {}
    const_iterator begin() const { return items.begin(); }
    const_iterator end() const { return items.end(); }
    size_t size() const { return items.size(); }

private:
    std::vector<iteration_proxy_value> items;
};

template <typename T>
class iterable {
public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;

    iterable() = default;
    iterable(std::shared_ptr<const std::vector<T>> elements, size_t position)
        : elements(std::move(elements)), position(position) {}

    const T& operator*() const { return (*elements)[position]; }
    const T* operator->() const { return &(*elements)[position]; }
    iterable& operator++() {
        ++position;
        return *this;
    }
    iterable operator++(int) {
        iterable before = *this;
        ++position;
        return before;
    }
    bool operator==(const iterable& other) const { return position == other.position; }

private:
    std::shared_ptr<const std::vector<T>> elements;
    size_t position = 0;
};

template <>
bool json::get<bool>() const;
template <>
std::string json::get<std::string>() const;

template <typename T>
T json::get() const {
    if constexpr (std::is_integral_v<T>) {
        return static_cast<T>(get_integer(json_errors::kNotAnInteger));
    } else if constexpr (std::is_enum_v<T>) {
        const boost::json::value& v = value();
        if (v.is_double()) fail(json_errors::kEnumNotIntegral);
        return static_cast<T>(get_integer(json_errors::kNotANumber));
    } else {
        static_assert(std::is_same_v<T, bool> || std::is_same_v<T, std::string>,
                      "json::get supports bool, integers, std::string and enumerations");
    }
}

}  // namespace wrtc::utils
