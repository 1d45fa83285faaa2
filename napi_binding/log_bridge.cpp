#include "log_bridge.hpp"

#include <string>
#include <utility>

#include "env_going.hpp"
#include "log_format.hpp"
#include "script_channel.hpp"
#include "utils/log_sink.hpp"

namespace sonorix::support {

std::atomic<int32_t> min_log_level{kSilentLogLevel};

namespace {

using LogMessage = utils::LogSink::LogMessage;

// A script thread that falls this far behind loses its oldest lines, counted on the console.
constexpr QueueLimits kLogQueueLimits{.max_items = 4096, .max_bytes = 4u << 20};

// The console of this moment and its method `name`.
bool console_function(napi_env env, const char* name, napi_value* console, napi_value* method) {
    napi_value global;
    return proceed(env, napi_get_global(env, &global)) &&
           proceed(env, napi_get_named_property(env, global, "console", console)) &&
           proceed(env, napi_get_named_property(env, *console, name, method));
}

// Calls console[method](text) with the console as `this`; false when the environment is going.
bool print(napi_env env, const char* method, const std::string& text) {
    napi_value console;
    napi_value function;
    napi_value line;
    napi_value result;
    return console_function(env, method, &console, &function) &&
           proceed(env, napi_create_string_utf8(env, text.data(), text.size(), &line)) &&
           proceed(env, napi_call_function(env, console, function, 1, &line, &result));
}

}  // namespace

bool install_log_bridge(Napi::Env env) {
    auto channel = ScriptChannel<LogMessage>::create(
        env, "srx_log", kLogQueueLimits,
        [](Napi::Env env, LogMessage& message) {
            return print(env, console_method(message.level), format_log_line(message));
        },
        [](Napi::Env env, uint64_t dropped) {
            return print(env, "warn",
                         "[sonorix] " + std::to_string(dropped) +
                             " log lines dropped while the script thread was busy");
        });
    if (channel == nullptr) return false;
    utils::LogSink::register_logger([channel = std::move(channel)](LogMessage message) {
        if (message.level < min_log_level.load(std::memory_order_acquire)) return;
        const size_t bytes = sizeof(message) + message.file.size() + message.message.size();
        (void)channel->post(std::move(message), bytes);
    });
    return true;
}

}  // namespace sonorix::support
