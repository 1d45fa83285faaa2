/*
 * Loads the binding into one script environment and fills its exports. InitModule runs
 * fill_exports, which sets up the module data and the log bridge, registers the teardown hook,
 * lets the caller define its class, and then adds the enumerations and setLogLevel. Each step
 * returns false when the environment is going, which ends the load quietly, while a refusal by the
 * host travels up as a Napi::Error that InitModule passes to the script. The minimum log level
 * that setLogLevel writes is shared by the whole process.
 */
#include "module_entry.hpp"

#include <exception>
#include <initializer_list>
#include <memory>
#include <utility>
#include <wrtc/models/frame.hpp>

#include "env_going.hpp"
#include "instances/connection_info.hpp"
#include "js_reader.hpp"
#include "kit/base/logging.h"
#include "log_bridge.hpp"
#include "media/media_source.hpp"
#include "media/stream_types.hpp"
#include "module_data.hpp"
#include "script_exception.hpp"
#include "utils/log_sink.hpp"

namespace sonorix::support {
namespace {

struct Member {
    const char* name;
    double value;
};

// Goes through int64_t so that signed and unsigned 32-bit enumerations both keep their value; a
// double holds such numbers exactly, so kVideoRotation_90 reaches the script as 90.
template <class E>
constexpr double value_of(E e) {
    return static_cast<double>(static_cast<int64_t>(e));
}

using media::MediaSource;
using media::StreamTypes;
using utils::LogLevel;

// The enumerations the script sees, in export order, each with its members in order.
struct Enumeration {
    const char* name;
    // The list does not own its members. Their array lives as long as the Enumeration it was
    // written in, which for the tables below is the whole process; a copy of a function's local
    // Enumeration would outlive its members.
    std::initializer_list<Member> members;
};

// Rows built with value_of follow the native enumeration if it is renumbered; rows with plain
// numbers change only when edited here.
const Enumeration kEnumerations[] = {
    {"MediaSource",
     {{"UNKNOWN", value_of(MediaSource::UNKNOWN)},
      {"FILE", value_of(MediaSource::FILE)},
      {"SHELL", value_of(MediaSource::SHELL)},
      {"FFMPEG", value_of(MediaSource::FFMPEG)},
      {"DEVICE", value_of(MediaSource::DEVICE)},
      {"DESKTOP", value_of(MediaSource::DESKTOP)},
      {"EXTERNAL", value_of(MediaSource::EXTERNAL)}}},
    {"StreamType",
     {{"AUDIO", value_of(StreamTypes::Type::AUDIO)},
      {"VIDEO", value_of(StreamTypes::Type::VIDEO)}}},
    {"StreamStatus",
     {{"ACTIVE", value_of(StreamTypes::Status::ACTIVE)},
      {"PAUSED", value_of(StreamTypes::Status::PAUSED)},
      {"IDLING", value_of(StreamTypes::Status::IDLING)}}},
    {"StreamMode",
     {{"CAPTURE", value_of(StreamTypes::Mode::CAPTURE)},
      {"PLAYBACK", value_of(StreamTypes::Mode::PLAYBACK)}}},
    {"StreamDevice",
     {{"MICROPHONE", value_of(StreamTypes::Device::MICROPHONE)},
      {"SPEAKER", value_of(StreamTypes::Device::SPEAKER)},
      {"CAMERA", value_of(StreamTypes::Device::CAMERA)},
      {"SCREEN", value_of(StreamTypes::Device::SCREEN)}}},
    {"ConnectionState",
     {{"CONNECTING", value_of(ConnectionInfo::State::CONNECTING)},
      {"CONNECTED", value_of(ConnectionInfo::State::CONNECTED)},
      {"FAILED", value_of(ConnectionInfo::State::FAILED)},
      {"TIMEOUT", value_of(ConnectionInfo::State::TIMEOUT)},
      {"CLOSED", value_of(ConnectionInfo::State::CLOSED)}}},
    {"ConnectionKind",
     {{"NORMAL", value_of(ConnectionInfo::Kind::NORMAL)},
      {"PRESENTATION", value_of(ConnectionInfo::Kind::PRESENTATION)}}},
    // The call kinds are bit flags: P2P is OUTGOING and INCOMING together.
    {"CallType", {{"GROUP", 1}, {"OUTGOING", 2}, {"INCOMING", 4}, {"P2P", 6}, {"CONFERENCE", 8}}},
    {"MediaSegmentQuality", {{"NONE", 0}, {"THUMBNAIL", 1}, {"MEDIUM", 2}, {"FULL", 3}}},
    {"MediaSegmentPartStatus",
     {{"NOT_READY", 0}, {"RESYNC_NEEDED", 1}, {"DOWNLOADING", 2}, {"SUCCESS", 3}}},
    {"ConnectionMode", {{"NONE", 0}, {"RTC", 1}, {"STREAM", 2}, {"RTMP", 3}}},
    {"VideoRotation",
     {{"VIDEO_ROTATION_0", value_of(webrtc::kVideoRotation_0)},
      {"VIDEO_ROTATION_90", value_of(webrtc::kVideoRotation_90)},
      {"VIDEO_ROTATION_180", value_of(webrtc::kVideoRotation_180)},
      {"VIDEO_ROTATION_270", value_of(webrtc::kVideoRotation_270)}}},
};

// Kept out of kEnumerations because it is exported last, after setLogLevel, whose argument takes
// these numbers.
const Enumeration kLogLevel = {"LogLevel",
                               {{"DEBUG", value_of(LogLevel::DEBUG)},
                                {"INFO", value_of(LogLevel::INFO)},
                                {"WARNING", value_of(LogLevel::WARNING)},
                                {"ERROR", value_of(LogLevel::ERROR)},
                                {"SILENT", kSilentLogLevel}}};

// Sets `exports[name] = value`; false when the environment is going.
bool export_value(napi_env env, napi_value exports, const char* name, napi_value value) {
    return proceed(env, napi_set_named_property(env, exports, name, value));
}

// The object is attached to the exports only after its last member is set, so a failure midway
// leaves no partly filled enumeration there.
bool export_enumeration(napi_env env, napi_value exports, const Enumeration& enumeration) {
    napi_value object;
    if (!proceed(env, napi_create_object(env, &object))) return false;
    for (const Member& member : enumeration.members) {
        napi_value value;
        if (!proceed(env, napi_create_double(env, member.value, &value)) ||
            !export_value(env, object, member.name, value))
            return false;
    }
    return export_value(env, exports, enumeration.name, object);
}

// Owned by the host's clean-up hook, which frees it after running.
struct CleanupRecord {
    void (*stop_all_calls)();
};

void run_cleanup(void* arg) {
    // Takes ownership first, so the record is freed on the early return and after a failed stop
    // too.
    std::unique_ptr<CleanupRecord> record(static_cast<CleanupRecord*>(arg));
    if (record->stop_all_calls == nullptr) return;
    // Nothing may escape into the host, which is tearing the environment down.
    try {
        record->stop_all_calls();
    } catch (const std::exception& e) {
        RTC_LOG(LS_ERROR) << "Stopping the calls at teardown failed: " << e.what();
    }
}

// Copies the function pointer out of `parts`, which therefore need not outlive the load. When the
// host refuses the hook, run_cleanup will never get the record, so it is deleted here.
void register_cleanup_hook(Napi::Env env, const ModuleParts& parts) {
    auto* record = new CleanupRecord{parts.stop_all_calls};
    // A refusal is not an error: the module works without the hook.
    if (napi_add_env_cleanup_hook(env, &run_cleanup, record) != napi_ok) delete record;
}

// Called by the host directly, so C++ exceptions are turned into script exceptions here. The null
// result reads as undefined in the script.
napi_value set_log_level(napi_env env, napi_callback_info info) {
    // Room for one argument: the host fills it with undefined when the script passes none, which
    // the reader then refuses, and further arguments are ignored.
    size_t argc = 1;
    napi_value level = nullptr;
    try {
        if (!proceed(env, napi_get_cb_info(env, info, &argc, &level, nullptr, nullptr)))
            return nullptr;
        // The store happens only after the read succeeded, so a refused argument leaves the old
        // level in force. It pairs with the acquire load in the log bridge's forward. With 16
        // stored, lines of level 15 and below are dropped.
        min_log_level.store(JsReader<int32_t>::read(Napi::Value(env, level), "level"),
                            std::memory_order_release);
    } catch (const Napi::Error& e) {
        // Must come before the std::exception handler, since Napi::Error derives from it; the
        // general handler would keep only the text and lose the exception object itself.
        if (!env_going(env)) throw_into_script(env, e);
    } catch (const std::exception& e) {
        if (!env_going(env)) Napi::Error::New(env, e.what()).ThrowAsJavaScriptException();
    }
    return nullptr;
}

bool export_set_log_level(napi_env env, napi_value exports) {
    napi_value function;
    return proceed(env, napi_create_function(env, "setLogLevel", NAPI_AUTO_LENGTH, &set_log_level,
                                             nullptr, &function)) &&
           export_value(env, exports, "setLogLevel", function);
}

// The steps of a load; false when the environment went away meanwhile.
bool fill_exports(Napi::Env env, Napi::Object exports, const ModuleParts& parts) {
    if (!init_module_data(env) || !install_log_bridge(env)) return false;
    // The host runs clean-up hooks in reverse order of registration, so coming after
    // install_log_bridge means the calls are stopped while the log bridge is still registered.
    register_cleanup_hook(env, parts);
    if (parts.define_class != nullptr && !parts.define_class(env, exports)) return false;
    for (const Enumeration& enumeration : kEnumerations)
        if (!export_enumeration(env, exports, enumeration)) return false;
    return export_set_log_level(env, exports) && export_enumeration(env, exports, kLogLevel);
}

}  // namespace

Napi::Object InitModule(Napi::Env env, Napi::Object exports, const ModuleParts& parts) {
    try {
        if (fill_exports(env, exports, parts)) return exports;
    } catch (const Napi::Error& e) {
        // What failed in a going environment is not the script's to see. Thrown here rather than
        // through node-addon-api's entry, which would look into what script code threw.
        if (!env_going(env)) throw_into_script(env, e);
    }
    // Reached with an exception pending in the script or with the environment going; the empty
    // object holds a null handle.
    return Napi::Object();
}

}  // namespace sonorix::support
