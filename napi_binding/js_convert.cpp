/*
 * Turns native values into script values through one set of overloads, to_js. The scalar, string
 * and byte overloads are the leaves. A record overload calls to_js on each field, where the
 * field's type picks the conversion, and passes the results with their key names to object_of. The
 * fields are therefore converted before the object that will hold them exists. A failing step
 * leaves by exception, and the values made so far are left to the garbage collector.
 */
#include "js_convert.hpp"

#include <initializer_list>
#include <utility>

namespace sonorix::support {
namespace {

// A new plain object with the given keys set in the given order, as an assignment sets them: a
// setter the script put on Object.prototype runs, and what it throws ends the conversion.
Napi::Value object_of(Napi::Env env,
                      std::initializer_list<std::pair<const char*, Napi::Value>> members) {
    napi_value object;
    check(env, napi_create_object(env, &object));
    // The values arrive already converted, in the order of the list, because a braced list is
    // evaluated left to right. Only the assignments happen here, and the first one that fails ends
    // the loop.
    for (const auto& [key, value] : members)
        check(env, napi_set_named_property(env, object, key, value));
    return Napi::Value(env, object);
}

}  // namespace

// A Number is exact only up to 2^53: 9007199254740993 would arrive as 9007199254740992. A BigInt
// keeps all 64 bits, but the script cannot mix it with Numbers in arithmetic.
Napi::Value to_js(Napi::Env env, int64_t value) {
    return Napi::BigInt::New(env, value);
}
// Kept apart from the signed overload so that values from 2^63 up stay positive:
// 18446744073709551615 does not turn into -1.
Napi::Value to_js(Napi::Env env, uint64_t value) {
    return Napi::BigInt::New(env, value);
}
Napi::Value to_js(Napi::Env env, int32_t value) {
    return Napi::Number::New(env, value);
}
// Each 32-bit value fits a double exactly, so 4294967295 stays that positive Number and does not
// become -1.
Napi::Value to_js(Napi::Env env, uint32_t value) {
    return Napi::Number::New(env, value);
}
Napi::Value to_js(Napi::Env env, uint16_t value) {
    return Napi::Number::New(env, value);
}
Napi::Value to_js(Napi::Env env, uint8_t value) {
    return Napi::Number::New(env, value);
}
Napi::Value to_js(Napi::Env env, double value) {
    return Napi::Number::New(env, value);
}
Napi::Value to_js(Napi::Env env, bool value) {
    return Napi::Boolean::New(env, value);
}

// The explicit size carries zero bytes inside the string across, where a plain C string would end
// at the first one. The bytes are read as UTF-8, so binary data belongs in the byte vector
// overload instead.
Napi::Value to_js(Napi::Env env, const std::string& value) {
    return Napi::String::New(env, value.data(), value.size());
}

// Being no template, this overload wins over the one for lists, so bytes become one Buffer and not
// an Array of Numbers. The same choice is made for byte vectors inside a list or a map.
Napi::Value to_js(Napi::Env env, const std::vector<uint8_t>& bytes) {
    // The host is given a real address also for no bytes.
    static const uint8_t kNothing = 0;
    return Napi::Buffer<uint8_t>::Copy(env, bytes.empty() ? &kNothing : bytes.data(), bytes.size());
}

Napi::Value to_js(Napi::Env env, const ConnectionInfo& info) {
    return object_of(env, {{"state", to_js(env, info.state)}, {"kind", to_js(env, info.kind)}});
}

Napi::Value to_js(Napi::Env env, const RemoteSource& source) {
    return object_of(env, {{"ssrc", to_js(env, source.ssrc)},
                           {"state", to_js(env, source.state)},
                           {"device", to_js(env, source.device)}});
}

Napi::Value to_js(Napi::Env env, const e2e::SubchainRequest& request) {
    return object_of(env, {{"subchain", to_js(env, request.subchain)},
                           {"height", to_js(env, request.height)},
                           {"limit", to_js(env, request.limit)}});
}

Napi::Value to_js(Napi::Env env, const media::StreamTypes::CallInfo& info) {
    return object_of(
        env, {{"playback", to_js(env, info.playback)}, {"capture", to_js(env, info.capture)}});
}

Napi::Value to_js(Napi::Env env, const media::devices::DeviceInfo& device) {
    return object_of(
        env, {{"name", to_js(env, device.name)}, {"metadata", to_js(env, device.metadata)}});
}

Napi::Value to_js(Napi::Env env, const media::devices::MediaDevices& devices) {
    return object_of(env, {{"microphone", to_js(env, devices.microphone)},
                           {"speaker", to_js(env, devices.speaker)},
                           {"camera", to_js(env, devices.camera)},
                           {"screen", to_js(env, devices.screen)}});
}

Napi::Value to_js(Napi::Env env, const media::MediaState& state) {
    return object_of(env, {{"muted", to_js(env, state.muted)},
                           {"videoPaused", to_js(env, state.videoPaused)},
                           {"videoStopped", to_js(env, state.videoStopped)},
                           {"presentationPaused", to_js(env, state.presentationPaused)},
                           {"presentationStopped", to_js(env, state.presentationStopped)}});
}

// These are the four keys that JsReader<FrameData> reads, so a change to a name here has to be
// made there too.
Napi::Value to_js(Napi::Env env, const wrtc::models::FrameData& data) {
    return object_of(env,
                     {{"absoluteCaptureTimestampMs", to_js(env, data.absoluteCaptureTimestampMs)},
                      {"rotation", to_js(env, data.rotation)},
                      {"width", to_js(env, data.width)},
                      {"height", to_js(env, data.height)}});
}

Napi::Value to_js(Napi::Env env, const wrtc::models::Frame& frame) {
    return object_of(env, {{"ssrc", to_js(env, frame.ssrc)},
                           {"data", to_js(env, frame.data)},
                           {"frameData", to_js(env, frame.frameData)}});
}

Napi::Value to_js(Napi::Env env, const wrtc::models::SegmentPartRequest& request) {
    return object_of(env, {{"segmentId", to_js(env, request.segmentId)},
                           {"partId", to_js(env, request.partId)},
                           {"limit", to_js(env, request.limit)},
                           {"timestamp", to_js(env, request.timestamp)},
                           {"qualityUpdate", to_js(env, request.qualityUpdate)},
                           {"channelId", to_js(env, request.channelId)},
                           {"quality", to_js(env, request.quality)}});
}

// The keys are the names the script sees and are spelled out apart from the native fields:
// key_fingerprint becomes keyFingerprint. Renaming a field leaves the script's view alone, while
// changing a key string changes it.
Napi::Value to_js(Napi::Env env, const p2p::AuthParams& params) {
    return object_of(env, {{"keyFingerprint", to_js(env, params.key_fingerprint)},
                           {"gAOrB", to_js(env, params.g_a_or_b)}});
}

Napi::Value to_js(Napi::Env env, const p2p::ConferenceJoinParams& params) {
    return object_of(env, {{"payload", to_js(env, params.payload)},
                           {"publicKey", to_js(env, params.public_key)},
                           {"block", to_js(env, params.block)}});
}

Napi::Value to_js(Napi::Env env, const p2p::Protocol& protocol) {
    return object_of(env, {{"minLayer", to_js(env, protocol.min_layer)},
                           {"maxLayer", to_js(env, protocol.max_layer)},
                           {"udpP2p", to_js(env, protocol.udp_p2p)},
                           {"udpReflector", to_js(env, protocol.udp_reflector)},
                           {"libraryVersions", to_js(env, protocol.library_versions)}});
}

// Map is looked up on the global object at each call, so a replacement installed by the script is
// the one constructed. `set` receives the method as found on the new map, and the caller must call
// it with the returned map as its receiver. If a step fails, check throws and `set` may be left
// unwritten.
napi_value new_map(napi_env env, napi_value* set) {
    napi_value global;
    napi_value constructor;
    napi_value map;
    check(env, napi_get_global(env, &global));
    check(env, napi_get_named_property(env, global, "Map", &constructor));
    check(env, napi_new_instance(env, constructor, 0, nullptr, &map));
    check(env, napi_get_named_property(env, map, "set", set));
    return map;
}

}  // namespace sonorix::support
