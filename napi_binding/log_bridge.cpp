#include "log_bridge.hpp"

#include <string>
#include <utility>

#include "log_format.hpp"
#include "script_channel.hpp"
#include "utils/log_sink.hpp"

namespace sonorix::support {

std::atomic<int32_t> min_log_level{kSilentLogLevel};

namespace {

using LogMessage = utils::LogSink::LogMessage;

// A script thread that falls this far behind loses its oldest lines, counted on the console.
constexpr QueueLimits kLogQueueLimits{.max_items = 4096, .max_bytes = 4u << 20};

// Calls console[method](text) on the console of this moment, with the console as `this`.
void print(Napi::Env env, const char* method, const std::string& text) {
    Napi::Object console = env.Global().Get("console").As<Napi::Object>();
    console.Get(method).As<Napi::Function>().Call(console, {Napi::String::New(env, text)});
}

}  // namespace

void install_log_bridge(Napi::Env env) {
    Napi::Value log = env.Global().Get("console").As<Napi::Object>().Get("log");
    auto channel = ScriptChannel<LogMessage>::create(
        env, log, "srx_log", kLogQueueLimits,
        [](Napi::Env env, Napi::Function, LogMessage& message) {
            print(env, console_method(message.level), format_log_line(message));
        },
        [](Napi::Env env, uint64_t dropped) {
            print(env, "warn",
                  "[sonorix] " + std::to_string(dropped) +
                      " log lines dropped while the script thread was busy");
        });
    utils::LogSink::register_logger([channel = std::move(channel)](LogMessage message) {
        if (message.level < min_log_level.load(std::memory_order_acquire)) return;
        const size_t bytes = sizeof(message) + message.file.size() + message.message.size();
        channel->post(std::move(message), bytes);
    });
}

}  // namespace sonorix::support
