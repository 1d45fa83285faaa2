// sonorix_binding_test.node: the module's exports, with the script class over the stand-in core,
// plus a "testing" object through which the script tests steer the stand-in and log lines.
#include <napi.h>

#include <string>
#include <thread>

#include "env_going.hpp"
#include "js_reader.hpp"
#include "kit/base/logging.h"
#include "module_entry.hpp"
#include "sonorix_class.hpp"
#include "tests/fake_core.hpp"
#include "utils/log_sink.hpp"

namespace {

using sonorix::support::JsReader;
using sonorix::testing::FakeCore;
using ScriptClass = sonorix::support::Sonorix<FakeCore>;

FakeCore& core_of(const Napi::CallbackInfo& info) {
    if (!info[0].IsObject())
        throw Napi::TypeError::New(info.Env(), "a Sonorix object was expected");
    ScriptClass* wrapper = ScriptClass::Unwrap(info[0].As<Napi::Object>());
    return *wrapper->core();
}

std::string string_at(const Napi::CallbackInfo& info, size_t index) {
    return JsReader<std::string>::read(info[index], "text");
}

FakeCore::Failure failure_named(Napi::Env env, const std::string& name) {
    if (name == "standard") return FakeCore::Failure::STANDARD;
    if (name == "library") return FakeCore::Failure::LIBRARY;
    if (name == "empty") return FakeCore::Failure::EMPTY_MESSAGE;
    if (name == "not-standard") return FakeCore::Failure::NOT_STANDARD;
    throw Napi::Error::New(env, "unknown failure " + name);
}

webrtc::LoggingSeverity severity_named(Napi::Env env, const std::string& name) {
    if (name == "verbose") return webrtc::LS_VERBOSE;
    if (name == "info") return webrtc::LS_INFO;
    if (name == "warning") return webrtc::LS_WARNING;
    if (name == "error") return webrtc::LS_ERROR;
    throw Napi::Error::New(env, "unknown severity " + name);
}

Napi::Object testing_object(Napi::Env env) {
    Napi::Object t = Napi::Object::New(env);
    t.Set("lastCall", Napi::Function::New(env, [](const Napi::CallbackInfo& info) -> Napi::Value {
              return Napi::String::New(info.Env(), core_of(info).last_call());
          }));
    t.Set("lastStaticCall",
          Napi::Function::New(env, [](const Napi::CallbackInfo& info) -> Napi::Value {
              return Napi::String::New(info.Env(), FakeCore::last_static_call());
          }));
    // failNext(object, "standard" | "library" | "empty" | "not-standard", message)
    t.Set("failNext", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
              const std::string message = info[2].IsUndefined() ? "" : string_at(info, 2);
              core_of(info).fail_next(failure_named(info.Env(), string_at(info, 1)), message);
          }));
    t.Set("holdNext", Napi::Function::New(
                          env, [](const Napi::CallbackInfo& info) { core_of(info).hold_next(); }));
    t.Set("release",
          Napi::Function::New(env, [](const Napi::CallbackInfo&) { FakeCore::release_held(); }));
    // raise(object, event[, chatId]): the stand-in's fixed arguments, for chatId (a BigInt) when
    // given.
    t.Set("raise", Napi::Function::New(env, [](const Napi::CallbackInfo& info) -> Napi::Value {
              const int64_t chat = info[2].IsUndefined()
                                       ? FakeCore::kChat
                                       : JsReader<int64_t>::read(info[2], "chat id");
              return Napi::Boolean::New(info.Env(), core_of(info).raise(string_at(info, 1), chat));
          }));
    // raiseFrames(object, count, bytesPerFrame): all raised before this returns.
    t.Set("raiseFrames", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
              const int32_t count = JsReader<int32_t>::read(info[1], "count");
              const int32_t size = JsReader<int32_t>::read(info[2], "size");
              core_of(info).raise_frames(count, static_cast<size_t>(size));
          }));
    // startStorm(object, rounds)
    t.Set("startStorm", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
              core_of(info).start_storm(JsReader<int32_t>::read(info[1], "rounds"));
          }));
    t.Set("coreId", Napi::Function::New(env, [](const Napi::CallbackInfo& info) -> Napi::Value {
              return Napi::Number::New(info.Env(), core_of(info).id());
          }));
    t.Set("coreAlive", Napi::Function::New(env, [](const Napi::CallbackInfo& info) -> Napi::Value {
              return Napi::Boolean::New(info.Env(),
                                        FakeCore::alive(JsReader<int32_t>::read(info[0], "id")));
          }));
    t.Set("shutdownRuns",
          Napi::Function::New(env, [](const Napi::CallbackInfo& info) -> Napi::Value {
              return Napi::Number::New(info.Env(), FakeCore::shutdown_runs());
          }));
    // log(severity, text[, file, line]): a line of this library file, or of the file given.
    t.Set("log", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
              const auto severity = severity_named(info.Env(), string_at(info, 0));
              const std::string text = string_at(info, 1);
              if (info[2].IsUndefined()) {
                  RTC_LOG_V(severity) << text;
              } else {
                  const std::string file = string_at(info, 2);
                  const int32_t line = JsReader<int32_t>::read(info[3], "line");
                  RTC_LOG_FILE_LINE(severity, file.c_str(), line) << text;
              }
          }));
    // logFlood(count): info lines "flood <i>" from a native thread, all logged before it returns.
    t.Set("logFlood", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
              const int32_t count = JsReader<int32_t>::read(info[0], "count");
              std::thread([count] {
                  for (int32_t i = 0; i < count; ++i) RTC_LOG(LS_INFO) << "flood " << i;
              }).join();
          }));
    // logWithOwnSink(count): with no core holding the log sink, makes it, logs `count` info
    // lines "burst <i>" from a native thread and destroys it, which hands every line to the
    // logger before it goes; all that happens while the script thread waits here.
    t.Set("logWithOwnSink", Napi::Function::New(env, [](const Napi::CallbackInfo& info) {
              const int32_t count = JsReader<int32_t>::read(info[0], "count");
              sonorix::utils::LogSink::get_or_create();
              std::thread([count] {
                  for (int32_t i = 0; i < count; ++i) RTC_LOG(LS_INFO) << "burst " << i;
              }).join();
              sonorix::utils::LogSink::un_ref();
          }));
    return t;
}

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    if (sonorix::support::InitModule(env, exports, {&ScriptClass::Init, &FakeCore::stop_all_calls})
            .IsEmpty())
        return exports;
    try {
        exports.Set("testing", testing_object(env));
    } catch (const Napi::Error&) {
        // A worker terminated while it loads the module: nothing may be thrown into it.
        if (!sonorix::support::env_going(env)) throw;
    }
    return exports;
}

}  // namespace

NODE_API_MODULE(sonorix_binding_test, Init)
