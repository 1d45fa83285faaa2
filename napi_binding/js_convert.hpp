// Native values handed to the script: results of the methods and arguments of events. Every
// conversion builds new script values holding copies; nothing refers back to native memory.
//
//   signed and unsigned 64-bit -> BigInt      32-bit and smaller, enumerations, double -> Number
//   bool -> Boolean    string -> String    byte string -> Buffer (copy)    list -> Array
//   record -> plain object, keys in a fixed order    ordered map -> Map, ascending keys
//
// Objects, Arrays and Maps are filled as script code would fill them, so setters and a replaced Map
// run; a failing host call throws the binding error (script_exception.hpp): what script code
// threw, as it is, or the host's message.
#pragma once

#include <napi.h>

#include <cstdint>
#include <map>
#include <string>
#include <type_traits>
#include <vector>
#include <wrtc/models/frame.hpp>
#include <wrtc/models/segment_part_request.hpp>

#include "e2e/subchain_request.hpp"
#include "instances/connection_info.hpp"
#include "media/devices/device_info.hpp"
#include "media/media_state.hpp"
#include "media/stream_types.hpp"
#include "p2p/auth_params.hpp"
#include "p2p/conference_join_params.hpp"
#include "p2p/protocol.hpp"
#include "script_exception.hpp"

namespace sonorix::support {

Napi::Value to_js(Napi::Env env, int64_t value);
Napi::Value to_js(Napi::Env env, uint64_t value);
Napi::Value to_js(Napi::Env env, int32_t value);
Napi::Value to_js(Napi::Env env, uint32_t value);
Napi::Value to_js(Napi::Env env, uint16_t value);
Napi::Value to_js(Napi::Env env, uint8_t value);
Napi::Value to_js(Napi::Env env, double value);
Napi::Value to_js(Napi::Env env, bool value);
Napi::Value to_js(Napi::Env env, const std::string& value);
Napi::Value to_js(Napi::Env env, const std::vector<uint8_t>& bytes);

Napi::Value to_js(Napi::Env env, const ConnectionInfo& info);
Napi::Value to_js(Napi::Env env, const RemoteSource& source);
Napi::Value to_js(Napi::Env env, const e2e::SubchainRequest& request);
Napi::Value to_js(Napi::Env env, const media::StreamTypes::CallInfo& info);
Napi::Value to_js(Napi::Env env, const media::devices::DeviceInfo& device);
Napi::Value to_js(Napi::Env env, const media::devices::MediaDevices& devices);
Napi::Value to_js(Napi::Env env, const media::MediaState& state);
Napi::Value to_js(Napi::Env env, const wrtc::models::FrameData& data);
Napi::Value to_js(Napi::Env env, const wrtc::models::Frame& frame);
Napi::Value to_js(Napi::Env env, const wrtc::models::SegmentPartRequest& request);
Napi::Value to_js(Napi::Env env, const p2p::AuthParams& params);
Napi::Value to_js(Napi::Env env, const p2p::ConferenceJoinParams& params);
Napi::Value to_js(Napi::Env env, const p2p::Protocol& protocol);

// Enumerations cross as the Number of their value.
template <class E>
requires std::is_enum_v<E> Napi::Value to_js(Napi::Env env, E value) {
    return Napi::Number::New(env, static_cast<double>(static_cast<int64_t>(value)));
}

// A new Array made at its final length, element i set at index i.
template <class T>
Napi::Value to_js(Napi::Env env, const std::vector<T>& list) {
    napi_value array;
    check(env, napi_create_array_with_length(env, list.size(), &array));
    for (size_t i = 0; i < list.size(); ++i)
        check(env, napi_set_element(env, array, static_cast<uint32_t>(i), to_js(env, list[i])));
    return Napi::Value(env, array);
}

// A new script Map, filled in ascending key order through one lookup of its "set".
napi_value new_map(napi_env env, napi_value* set);

template <class K, class V>
Napi::Value to_js(Napi::Env env, const std::map<K, V>& table) {
    napi_value set;
    const napi_value map = new_map(env, &set);
    for (const auto& [key, value] : table) {
        const napi_value entry[] = {to_js(env, key), to_js(env, value)};
        napi_value result;
        check(env, napi_call_function(env, map, set, 2, entry, &result));
    }
    return Napi::Value(env, map);
}

// The result converter of the asynchronous runner.
struct JsConvert {
    template <class T>
    Napi::Value operator()(Napi::Env env, const T& value) const {
        return to_js(env, value);
    }
};

}  // namespace sonorix::support
