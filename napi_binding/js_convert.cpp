#include "js_convert.hpp"

namespace sonorix::support {

Napi::Value to_js(Napi::Env env, int64_t value) { return Napi::BigInt::New(env, value); }
Napi::Value to_js(Napi::Env env, uint64_t value) { return Napi::BigInt::New(env, value); }
Napi::Value to_js(Napi::Env env, int32_t value) { return Napi::Number::New(env, value); }
Napi::Value to_js(Napi::Env env, uint32_t value) { return Napi::Number::New(env, value); }
Napi::Value to_js(Napi::Env env, uint16_t value) { return Napi::Number::New(env, value); }
Napi::Value to_js(Napi::Env env, uint8_t value) { return Napi::Number::New(env, value); }
Napi::Value to_js(Napi::Env env, double value) { return Napi::Number::New(env, value); }
Napi::Value to_js(Napi::Env env, bool value) { return Napi::Boolean::New(env, value); }

Napi::Value to_js(Napi::Env env, const std::string& value) {
    return Napi::String::New(env, value.data(), value.size());
}

Napi::Value to_js(Napi::Env env, const std::vector<uint8_t>& bytes) {
    // The host is given a real address also for no bytes.
    static const uint8_t kNothing = 0;
    return Napi::Buffer<uint8_t>::Copy(env, bytes.empty() ? &kNothing : bytes.data(),
                                       bytes.size());
}

Napi::Value to_js(Napi::Env env, const ConnectionInfo& info) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("state", to_js(env, info.state));
    object.Set("kind", to_js(env, info.kind));
    return object;
}

Napi::Value to_js(Napi::Env env, const RemoteSource& source) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("ssrc", to_js(env, source.ssrc));
    object.Set("state", to_js(env, source.state));
    object.Set("device", to_js(env, source.device));
    return object;
}

Napi::Value to_js(Napi::Env env, const e2e::SubchainRequest& request) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("subchain", to_js(env, request.subchain));
    object.Set("height", to_js(env, request.height));
    object.Set("limit", to_js(env, request.limit));
    return object;
}

Napi::Value to_js(Napi::Env env, const media::StreamTypes::CallInfo& info) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("playback", to_js(env, info.playback));
    object.Set("capture", to_js(env, info.capture));
    return object;
}

Napi::Value to_js(Napi::Env env, const media::devices::DeviceInfo& device) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("name", to_js(env, device.name));
    object.Set("metadata", to_js(env, device.metadata));
    return object;
}

Napi::Value to_js(Napi::Env env, const media::devices::MediaDevices& devices) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("microphone", to_js(env, devices.microphone));
    object.Set("speaker", to_js(env, devices.speaker));
    object.Set("camera", to_js(env, devices.camera));
    object.Set("screen", to_js(env, devices.screen));
    return object;
}

Napi::Value to_js(Napi::Env env, const media::MediaState& state) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("muted", to_js(env, state.muted));
    object.Set("videoPaused", to_js(env, state.videoPaused));
    object.Set("videoStopped", to_js(env, state.videoStopped));
    object.Set("presentationPaused", to_js(env, state.presentationPaused));
    object.Set("presentationStopped", to_js(env, state.presentationStopped));
    return object;
}

Napi::Value to_js(Napi::Env env, const wrtc::models::FrameData& data) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("absoluteCaptureTimestampMs", to_js(env, data.absoluteCaptureTimestampMs));
    object.Set("rotation", to_js(env, data.rotation));
    object.Set("width", to_js(env, data.width));
    object.Set("height", to_js(env, data.height));
    return object;
}

Napi::Value to_js(Napi::Env env, const wrtc::models::Frame& frame) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("ssrc", to_js(env, frame.ssrc));
    object.Set("data", to_js(env, frame.data));
    object.Set("frameData", to_js(env, frame.frameData));
    return object;
}

Napi::Value to_js(Napi::Env env, const wrtc::models::SegmentPartRequest& request) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("segmentId", to_js(env, request.segmentId));
    object.Set("partId", to_js(env, request.partId));
    object.Set("limit", to_js(env, request.limit));
    object.Set("timestamp", to_js(env, request.timestamp));
    object.Set("qualityUpdate", to_js(env, request.qualityUpdate));
    object.Set("channelId", to_js(env, request.channelId));
    object.Set("quality", to_js(env, request.quality));
    return object;
}

Napi::Value to_js(Napi::Env env, const p2p::AuthParams& params) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("keyFingerprint", to_js(env, params.key_fingerprint));
    object.Set("gAOrB", to_js(env, params.g_a_or_b));
    return object;
}

Napi::Value to_js(Napi::Env env, const p2p::ConferenceJoinParams& params) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("payload", to_js(env, params.payload));
    object.Set("publicKey", to_js(env, params.public_key));
    object.Set("block", to_js(env, params.block));
    return object;
}

Napi::Value to_js(Napi::Env env, const p2p::Protocol& protocol) {
    Napi::Object object = Napi::Object::New(env);
    object.Set("minLayer", to_js(env, protocol.min_layer));
    object.Set("maxLayer", to_js(env, protocol.max_layer));
    object.Set("udpP2p", to_js(env, protocol.udp_p2p));
    object.Set("udpReflector", to_js(env, protocol.udp_reflector));
    object.Set("libraryVersions", to_js(env, protocol.library_versions));
    return object;
}

Napi::Object new_map(Napi::Env env, Napi::Function& set) {
    Napi::Function constructor = env.Global().Get("Map").As<Napi::Function>();
    Napi::Object map = constructor.New({});
    set = map.Get("set").As<Napi::Function>();
    return map;
}

}  // namespace sonorix::support
