// Reading a method's arguments: script values become owned native values, or the method throws
// synchronously. Nothing is coerced from another script type: a BigInt where a 64-bit integer
// is expected, a Number for 32-bit and smaller integers and enumeration values, a Boolean for
// flags, a String for text, a plain Array for lists, a plain Array or a Uint8Array (Buffers
// included) for byte strings, an object for records.
//
//   NapiArgs args(info);
//   int64_t chat_id = args.next<int64_t>("chat id");
//   auto key = args.next<bytes::binary>("key");                 // [1, 2, 3] or a Buffer
//   auto port = args.next<Exact<uint16_t>>("port");             // 70000 is refused
//
// Narrowing. Where a wrapped value would name a different port, size, id or time, the value
// must fit the field or it is refused with a RangeError naming the field:
//   int64_t                    BigInt within the signed 64-bit range (chat, user and segment
//                              ids, timestamps)
//   AnyBits<int64_t/uint64_t>  BigInt from -2^63 to 2^64-1, kept as its 64 bits (key
//                              fingerprints and server ids, which the service hands out signed)
//   Exact<T>                   Number that is an integer within T (port, sizes, rates, part
//                              ids, subchain and offset)
//   AnyBits<uint32_t/int32_t>  Number that is an integer from -2^31 to 2^32-1, kept as its 32
//                              bits (SSRCs, which the service hands out signed)
// Elsewhere the host's ToInt32/ToUint32 narrowing applies and is kept on purpose:
//   int32_t and enumerations   fraction dropped, low 32 bits kept, NaN and infinities give 0
//                              (enumeration values are not checked against their members)
//   uint8_t (a byte)           low 8 bits of ToUint32: 256 gives 0, -1 gives 255, 1.9 gives 1
// Type errors carry the host's own texts ("A number was expected", "A bigint was expected",
// "An array was expected", ...); a getter that throws ends the read with that very exception.
// Two checks of the binding's own give a TypeError naming the argument or key: a record must be
// an object ("media description must be an object"; the host would take a primitive as an
// object without keys, so 5 would read as a description with no sources), and text that becomes
// a path, a command or a C string must hold no NUL ("input must not contain a NUL character";
// the native side would end the text there, so "tone.pcm\0.other" would open tone.pcm).
#pragma once

#include <napi.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>
#include <wrtc/models/frame.hpp>
#include <wrtc/models/media_content.hpp>

#include "integer_rules.hpp"
#include "media/media_description.hpp"
#include "p2p/dh_config.hpp"
#include "p2p/rtc_server.hpp"
#include "script_exception.hpp"

namespace sonorix::support {

// Field kinds with a range check; see the table above.
template <class T>
struct Exact {};
template <class T>
struct AnyBits {};
// Text that becomes a path, a command or a C string: a String without NUL characters.
struct CString {};

// Reads one script value as the native type T (or the field kind T). `name` names the argument
// or key in range errors.
template <class T, class Enable = void>
struct JsReader;

template <>
struct JsReader<int64_t> {
    using type = int64_t;
    static type read(const Napi::Value& value, std::string_view name);
};

template <>
struct JsReader<AnyBits<int64_t>> {
    using type = int64_t;
    static type read(const Napi::Value& value, std::string_view name);
};

template <>
struct JsReader<AnyBits<uint64_t>> {
    using type = uint64_t;
    static type read(const Napi::Value& value, std::string_view name);
};

template <>
struct JsReader<int32_t> {
    using type = int32_t;
    static type read(const Napi::Value& value, std::string_view name);
};

template <>
struct JsReader<uint8_t> {
    using type = uint8_t;
    static type read(const Napi::Value& value, std::string_view name);
};

// A Number that must be an integer within T's range.
double read_number(const Napi::Value& value);
[[noreturn]] void throw_out_of_range(const Napi::Value& value, std::string_view name,
                                     const std::string& range);

template <class T>
struct JsReader<Exact<T>> {
    using type = T;
    static type read(const Napi::Value& value, std::string_view name) {
        if (auto result = exact_integer<T>(read_number(value))) return *result;
        throw_out_of_range(value, name, range_text<T>());
    }
};

template <class T>
requires(sizeof(T) == 4) struct JsReader<AnyBits<T>> {
    using type = T;
    static type read(const Napi::Value& value, std::string_view name) {
        if (auto result = bits32(read_number(value))) return static_cast<T>(*result);
        throw_out_of_range(value, name, "from -2147483648 to 4294967295");
    }
};

// Enumerations cross as their numbers, read like int32_t and not checked against the members.
template <class E>
struct JsReader<E, std::enable_if_t<std::is_enum_v<E>>> {
    using type = E;
    static type read(const Napi::Value& value, std::string_view name) {
        static_assert(sizeof(std::underlying_type_t<E>) == sizeof(int32_t));
        return static_cast<E>(JsReader<int32_t>::read(value, name));
    }
};

template <>
struct JsReader<bool> {
    using type = bool;
    static type read(const Napi::Value& value, std::string_view name);
};

template <>
struct JsReader<std::string> {
    using type = std::string;
    static type read(const Napi::Value& value, std::string_view name);
};

template <>
struct JsReader<CString> {
    using type = std::string;
    static type read(const Napi::Value& value, std::string_view name);
};

// A plain Array read element by element. Its length is asked again before each element, so an
// Array that a getter shrinks or grows while it is read is followed; the first element that
// fails ends the read.
uint32_t array_length(const Napi::Value& value);
Napi::Value array_element(const Napi::Value& array, uint32_t index);
// Room reserved up front: a huge sparse Array must fail at its first hole, not in the allocator.
inline constexpr uint32_t kMaxReserve = 1u << 16;

template <class E>
std::vector<typename JsReader<E>::type> read_array(const Napi::Value& value,
                                                   std::string_view name) {
    std::vector<typename JsReader<E>::type> out;
    uint32_t length = array_length(value);
    out.reserve(std::min(length, kMaxReserve));
    for (uint32_t i = 0; i < length; length = array_length(value), ++i) {
        out.push_back(JsReader<E>::read(array_element(value, i), name));
    }
    return out;
}

template <class E>
struct JsReader<std::vector<E>> {
    using type = std::vector<typename JsReader<E>::type>;
    static type read(const Napi::Value& value, std::string_view name) {
        return read_array<E>(value, name);
    }
};

// A byte string: a plain Array read as a list of bytes, or a Uint8Array (a Buffer is one) whose
// bytes are copied in one piece, which is what lets a script hand over a video frame in real
// time. Other views (Int8Array, DataView, ...) are no Arrays and are refused as such.
template <>
struct JsReader<std::vector<uint8_t>> {
    using type = std::vector<uint8_t>;
    static type read(const Napi::Value& value, std::string_view name);
};

// undefined (also a missing argument or key) and null give the empty value.
bool is_null_or_undefined(const Napi::Value& value);

template <class T>
struct JsReader<std::optional<T>> {
    using type = std::optional<typename JsReader<T>::type>;
    static type read(const Napi::Value& value, std::string_view name) {
        if (is_null_or_undefined(value)) return std::nullopt;
        return JsReader<T>::read(value, name);
    }
};

// A record key, read as an ordinary property (inherited ones and getters count).
Napi::Value property(const Napi::Value& object, const char* key);
// Throws the TypeError "<name> must be an object" unless `value` is one (a function is not).
void require_object(const Napi::Value& value, std::string_view name);

template <class T>
typename JsReader<T>::type read_key(const Napi::Value& object, const char* key) {
    return JsReader<T>::read(property(object, key), key);
}

#define SONORIX_RECORD_READER(Type)                                        \
    template <>                                                            \
    struct JsReader<Type> {                                                \
        using type = Type;                                                 \
        static type read(const Napi::Value& value, std::string_view name); \
    }

SONORIX_RECORD_READER(sonorix::p2p::DhConfig);
SONORIX_RECORD_READER(sonorix::p2p::RTCServer);
SONORIX_RECORD_READER(wrtc::models::SsrcGroup);
SONORIX_RECORD_READER(wrtc::models::SsrcMapping);
SONORIX_RECORD_READER(wrtc::models::FrameData);
SONORIX_RECORD_READER(sonorix::media::AudioDescription);
SONORIX_RECORD_READER(sonorix::media::VideoDescription);
SONORIX_RECORD_READER(sonorix::media::MediaDescription);

#undef SONORIX_RECORD_READER

// The cursor over one call's positional arguments. A missing argument reads as undefined, so it
// fails only where the wanted type does not accept undefined; arguments past the last one read
// are ignored.
class NapiArgs {
public:
    explicit NapiArgs(const Napi::CallbackInfo& info) : info_(info) {}
    NapiArgs(const NapiArgs&) = delete;
    NapiArgs& operator=(const NapiArgs&) = delete;

    template <class T>
    typename JsReader<T>::type next(std::string_view name) {
        const size_t index = index_++;
        return JsReader<T>::read(info_[index], name);
    }

private:
    const Napi::CallbackInfo& info_;
    size_t index_ = 0;
};

}  // namespace sonorix::support
