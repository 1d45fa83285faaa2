/*
 * Reads script values into native ones, with a JsReader specialization for each target type. The
 * scalar readers use host calls that do not coerce types, so a value of the wrong type fails in
 * check; they then refuse, wrap or reinterpret what does not fit, as their type demands. The
 * record readers first require an object, then read key after key through read_key and build the
 * struct from the results. Strings and bytes are copied out, so the script may change its own
 * values afterwards.
 */
#include "js_reader.hpp"

#include <array>

namespace sonorix::support {

namespace {

// The value as JavaScript prints it ("70000", "1.5", "NaN", "18446744073709551621"), for messages.
std::string script_text(const Napi::Value& value) {
    // Coercion prints a BigInt without its "n" suffix. On an object it could run the script's own
    // toString, and what that throws would replace the range message.
    napi_value text;
    check(value.Env(), napi_coerce_to_string(value.Env(), value, &text));
    return Napi::String(value.Env(), text).Utf8Value();
}

}  // namespace

// Leaves only by exception, which read_any_bits64 relies on, as it has no return after the call.
// For the name "port", the range of uint16_t and the value 70000 the message is "port must be an
// integer from 0 to 65535, got 70000".
void throw_out_of_range(const Napi::Value& value, std::string_view name, const std::string& range) {
    std::string message(name);
    message.append(" must be an integer ")
        .append(range)
        .append(", got ")
        .append(script_text(value));
    throw Napi::RangeError::New(value.Env(), message);
}

// Takes a Number only; the string "5" is refused, not parsed. NaN, infinities and fractions pass
// through, so a caller that needs an integer has to test the result, as exact_integer does.
double read_number(const Napi::Value& value) {
    double number = 0;
    check(value.Env(), napi_get_value_double(value.Env(), value, &number));
    return number;
}

int64_t JsReader<int64_t>::read(const Napi::Value& value, std::string_view name) {
    int64_t result = 0;
    bool lossless = false;
    check(value.Env(), napi_get_value_bigint_int64(value.Env(), value, &result, &lossless));
    // Past the range the host still delivers the low 64 bits: 9223372036854775808 would come out
    // as -9223372036854775808. Only this flag tells the two apart.
    if (!lossless) throw_out_of_range(value, name, range_text<int64_t>());
    return result;
}

namespace {

// Yields the 64-bit pattern of a BigInt held signed or unsigned. For -1n the sign is set and the
// single word is 1, so bits64 returns 18446744073709551615.
uint64_t read_any_bits64(const Napi::Value& value, std::string_view name) {
    napi_env env = value.Env();
    size_t word_count = 0;
    int sign = 0;
    // With no place for sign and words the host reports just how many words the value needs. That
    // is 0 for 0n, which bits64 takes as an empty span and turns into 0.
    check(env, napi_get_value_bigint_words(env, value, nullptr, &word_count, nullptr));
    // A value that needs more than two words is out of range whatever its words hold.
    std::array<uint64_t, 2> words{};
    // The second call sets word_count to the number of words needed, so without this test the span
    // could reach past the array. Two words still go to bits64: 2^64 + 5 has the words 5 and 1,
    // and is refused for the nonzero second one.
    if (word_count <= words.size()) {
        check(env, napi_get_value_bigint_words(env, value, &sign, &word_count, words.data()));
        if (auto bits = bits64(sign != 0, std::span(words.data(), word_count))) return *bits;
    }
    throw_out_of_range(value, name, "from -9223372036854775808 to 18446744073709551615");
}

}  // namespace

// The cast keeps the bits, so 18446744073709551615n and -1n both give -1, and the two spellings of
// an identifier compare equal.
int64_t JsReader<AnyBits<int64_t>>::read(const Napi::Value& value, std::string_view name) {
    return static_cast<int64_t>(read_any_bits64(value, name));
}

uint64_t JsReader<AnyBits<uint64_t>>::read(const Napi::Value& value, std::string_view name) {
    return read_any_bits64(value, name);
}

// Wraps instead of refusing: 4294967295 becomes -1, 1.9 becomes 1, and NaN becomes 0. Nothing is
// out of range, so the name goes unused; a value that is not a Number still throws.
int32_t JsReader<int32_t>::read(const Napi::Value& value, std::string_view) {
    int32_t result = 0;
    check(value.Env(), napi_get_value_int32(value.Env(), value, &result));
    return result;
}

uint8_t JsReader<uint8_t>::read(const Napi::Value& value, std::string_view) {
    uint32_t result = 0;
    check(value.Env(), napi_get_value_uint32(value.Env(), value, &result));
    // Keeps the lowest eight bits: 300 gives 44, and -1, read as 4294967295, gives 255.
    return static_cast<uint8_t>(result & 0xFF);
}

// Does not apply JavaScript's truthiness: 0, "" and undefined are refused, not read as false.
bool JsReader<bool>::read(const Napi::Value& value, std::string_view) {
    bool result = false;
    check(value.Env(), napi_get_value_bool(value.Env(), value, &result));
    return result;
}

// Two passes: the first call only measures the UTF-8 text in bytes, without a terminator, and the
// second one copies it. Zero characters inside the text are kept.
std::string JsReader<std::string>::read(const Napi::Value& value, std::string_view) {
    napi_env env = value.Env();
    size_t length = 0;
    check(env, napi_get_value_string_utf8(env, value, nullptr, 0, &length));
    std::string result(length, '\0');
    // The host writes a terminating zero, which lands in the string's own terminator.
    check(env, napi_get_value_string_utf8(env, value, result.data(), length + 1, &length));
    // The second call overwrote length with the bytes it really wrote, and the string is cut to
    // that.
    result.resize(length);
    return result;
}

// For text that is later read up to its first zero: "a\0b" would silently act as "a" there, so it
// is refused with a TypeError that names the value.
std::string JsReader<CString>::read(const Napi::Value& value, std::string_view name) {
    std::string text = JsReader<std::string>::read(value, name);
    if (text.find('\0') != std::string::npos) {
        throw Napi::TypeError::New(value.Env(),
                                   std::string(name) + " must not contain a NUL character");
    }
    return text;
}

// Doubles as the check that the value is an Array, since the host refuses anything else,
// array-like objects included.
uint32_t array_length(const Napi::Value& value) {
    uint32_t length = 0;
    check(value.Env(), napi_get_array_length(value.Env(), value, &length));
    return length;
}

// Reading an element can run a getter of the script, which may also change the array. A hole
// normally reads as undefined, so it is up to the element's reader to refuse it.
Napi::Value array_element(const Napi::Value& array, uint32_t index) {
    napi_value element;
    check(array.Env(), napi_get_element(array.Env(), array, index, &element));
    return Napi::Value(array.Env(), element);
}

// Copies a Uint8Array, and so a Buffer, in one go. Other values, including typed arrays of another
// element type, go on to read_array.
std::vector<uint8_t> JsReader<std::vector<uint8_t>>::read(const Napi::Value& value,
                                                          std::string_view name) {
    napi_env env = value.Env();
    bool is_view = false;
    check(env, napi_is_typedarray(env, value, &is_view));
    if (is_view) {
        napi_typedarray_type kind;
        size_t length = 0;
        void* data = nullptr;
        check(env, napi_get_typedarray_info(env, value, &kind, &length, &data, nullptr, nullptr));
        // Only for this kind is the length, which counts elements, also the number of bytes.
        // Uint8ClampedArray is reported as a kind of its own and does not match.
        if (kind == napi_uint8_array) {
            // `data` already points at the view's first byte, past its offset in the memory.
            const auto* first = static_cast<const uint8_t*>(data);
            return length == 0 ? std::vector<uint8_t>()
                               : std::vector<uint8_t>(first, first + length);
        }
    }
    return read_array<uint8_t>(value, name);
}

// The host's typeof reports null as a type of its own, unlike the script's operator, which says
// "object".
bool is_null_or_undefined(const Napi::Value& value) {
    napi_valuetype type;
    check(value.Env(), napi_typeof(value.Env(), value, &type));
    return type == napi_undefined || type == napi_null;
}

// Refuses null, which has its own type here, and functions as well. An Array passes as an object,
// and then usually fails on the first key it lacks.
void require_object(const Napi::Value& value, std::string_view name) {
    napi_valuetype type;
    check(value.Env(), napi_typeof(value.Env(), value, &type));
    if (type != napi_object)
        throw Napi::TypeError::New(value.Env(), std::string(name) + " must be an object");
}

// An ordinary lookup: it follows the prototype chain and may run a getter, whose exception check
// passes on. A missing key is no failure but gives undefined, which the reader of the key must
// judge.
Napi::Value property(const Napi::Value& object, const char* key) {
    napi_value result;
    check(object.Env(), napi_get_named_property(object.Env(), object, key, &result));
    return Napi::Value(object.Env(), result);
}

using sonorix::media::AudioDescription;
using sonorix::media::MediaDescription;
using sonorix::media::MediaSource;
using sonorix::media::VideoDescription;

sonorix::p2p::DhConfig JsReader<sonorix::p2p::DhConfig>::read(const Napi::Value& value,
                                                              std::string_view name) {
    require_object(value, name);
    auto g = read_key<Exact<int32_t>>(value, "g");
    auto p = read_key<std::vector<uint8_t>>(value, "p");
    auto random = read_key<std::vector<uint8_t>>(value, "random");
    return {g, std::move(p), std::move(random)};
}

sonorix::p2p::RTCServer JsReader<sonorix::p2p::RTCServer>::read(const Napi::Value& value,
                                                                std::string_view name) {
    require_object(value, name);
    // Accepts the id signed or unsigned, so -1n and 18446744073709551615n name the same server.
    auto id = read_key<AnyBits<uint64_t>>(value, "id");
    auto ipv4 = read_key<CString>(value, "ipv4");
    auto ipv6 = read_key<CString>(value, "ipv6");
    auto port = read_key<Exact<uint16_t>>(value, "port");
    auto username = read_key<std::optional<std::string>>(value, "username");
    auto password = read_key<std::optional<std::string>>(value, "password");
    auto turn = read_key<bool>(value, "turn");
    auto stun = read_key<bool>(value, "stun");
    auto tcp = read_key<bool>(value, "tcp");
    auto peer_tag = read_key<std::optional<std::vector<uint8_t>>>(value, "peerTag");
    // The fields are filled by position. turn, stun and tcp are all bool, so swapping two of them
    // would compile and go unnoticed.
    return {id,
            std::move(ipv4),
            std::move(ipv6),
            port,
            std::move(username),
            std::move(password),
            turn,
            stun,
            tcp,
            std::move(peer_tag)};
}

wrtc::models::SsrcGroup JsReader<wrtc::models::SsrcGroup>::read(const Napi::Value& value,
                                                                std::string_view name) {
    require_object(value, name);
    wrtc::models::SsrcGroup group;
    group.semantics = read_key<std::string>(value, "semantics");
    group.ssrcs = read_key<std::vector<AnyBits<uint32_t>>>(value, "ssrcs");
    return group;
}

wrtc::models::SsrcMapping JsReader<wrtc::models::SsrcMapping>::read(const Napi::Value& value,
                                                                    std::string_view name) {
    require_object(value, name);
    wrtc::models::SsrcMapping mapping;
    // Needs a BigInt within the signed 64-bit range; a plain Number is refused even when it is
    // small.
    mapping.userId = read_key<int64_t>(value, "userId");
    mapping.ssrc = read_key<AnyBits<int32_t>>(value, "ssrc");
    return mapping;
}

// Reads back the keys that to_js writes for FrameData, so both sides have to change together.
wrtc::models::FrameData JsReader<wrtc::models::FrameData>::read(const Napi::Value& value,
                                                                std::string_view name) {
    require_object(value, name);
    auto timestamp = read_key<int64_t>(value, "absoluteCaptureTimestampMs");
    auto rotation = read_key<webrtc::VideoRotation>(value, "rotation");
    auto width = read_key<Exact<uint16_t>>(value, "width");
    auto height = read_key<Exact<uint16_t>>(value, "height");
    return {timestamp, rotation, width, height};
}

// The keys are read in this order, which is not the order of the struct's fields. The script can
// observe it through getters, and with several bad keys the first one read decides the error.
AudioDescription JsReader<AudioDescription>::read(const Napi::Value& value, std::string_view name) {
    require_object(value, name);
    auto source = read_key<MediaSource>(value, "mediaSource");
    auto sample_rate = read_key<Exact<uint32_t>>(value, "sampleRate");
    auto channel_count = read_key<Exact<uint8_t>>(value, "channelCount");
    auto input = read_key<CString>(value, "input");
    auto keep_open = read_key<bool>(value, "keepOpen");
    return {source, std::move(input), sample_rate, channel_count, keep_open};
}

VideoDescription JsReader<VideoDescription>::read(const Napi::Value& value, std::string_view name) {
    require_object(value, name);
    auto source = read_key<MediaSource>(value, "mediaSource");
    auto width = read_key<Exact<int16_t>>(value, "width");
    auto height = read_key<Exact<int16_t>>(value, "height");
    auto fps = read_key<Exact<uint8_t>>(value, "fps");
    auto input = read_key<CString>(value, "input");
    auto keep_open = read_key<bool>(value, "keepOpen");
    // width and height have the same type and are told apart by position alone.
    return {source, std::move(input), width, height, fps, keep_open};
}

// Each section has a reader of its own, and an error in one abandons the whole description.
// microphone and speaker share a type, as do camera and screen, so their order in the result must
// match the struct.
MediaDescription JsReader<MediaDescription>::read(const Napi::Value& value, std::string_view name) {
    require_object(value, name);
    auto microphone = read_key<std::optional<AudioDescription>>(value, "microphone");
    auto speaker = read_key<std::optional<AudioDescription>>(value, "speaker");
    auto camera = read_key<std::optional<VideoDescription>>(value, "camera");
    auto screen = read_key<std::optional<VideoDescription>>(value, "screen");
    return {microphone, speaker, camera, screen};
}

}  // namespace sonorix::support
