#include "log_bridge.hpp"

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "env_going.hpp"
#include "log_format.hpp"
#include "script_channel.hpp"
#include "utils/log_sink.hpp"

namespace sonorix::support {

std::atomic<int32_t> min_log_level{kSilentLogLevel};

namespace {

using LogMessage = utils::LogSink::LogMessage;
using Channel = ScriptChannel<LogMessage>;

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

// The bridges of the environments that loaded the module and still live, oldest first. The
// newest receives the lines; when its environment ends the lines go to the one loaded before it,
// so no live script loses its lines because another one ended. Never destroyed: the log sink's
// thread may still log while the process exits.
struct LiveBridges {
    std::mutex mutex;  // held while a line is queued, so an ending bridge is never picked
    std::vector<std::shared_ptr<Channel>> channels;
};

LiveBridges& live_bridges() {
    static LiveBridges* const bridges = new LiveBridges();
    return *bridges;
}

// The logger, on the log sink's thread.
void forward(LogMessage message) {
    if (message.level < min_log_level.load(std::memory_order_acquire)) return;
    const size_t bytes = sizeof(message) + message.file.size() + message.message.size();
    LiveBridges& live = live_bridges();
    std::lock_guard<std::mutex> lock(live.mutex);
    // A bridge whose environment the host closed before its clean-up ran refuses the line.
    while (!live.channels.empty() && !live.channels.back()->post(std::move(message), bytes))
        live.channels.pop_back();
}

// Run by the host as the environment is torn down, before it closes the bridge's function.
void end_bridge(void* arg) {
    std::unique_ptr<std::shared_ptr<Channel>> ending(static_cast<std::shared_ptr<Channel>*>(arg));
    {
        LiveBridges& live = live_bridges();
        std::lock_guard<std::mutex> lock(live.mutex);
        std::erase(live.channels, *ending);
    }
    (*ending)->release();
}

}  // namespace

bool install_log_bridge(Napi::Env env) {
    auto channel = Channel::create(
        env, "srx_log", kLogQueueLimits,
        [](Napi::Env env, LogMessage& message) {
            return print(env, console_method(message.level), format_log_line(message));
        },
        [](Napi::Env env, DropReport dropped) {
            return print(env, "warn",
                         "[sonorix] " + std::to_string(dropped.count) +
                             (dropped.more ? " more" : "") +
                             " log lines dropped while the script thread was busy");
        });
    if (channel == nullptr) return false;
    auto ending = std::make_unique<std::shared_ptr<Channel>>(channel);
    const napi_status status = napi_add_env_cleanup_hook(env, &end_bridge, ending.get());
    if (status != napi_ok) {
        channel->release();
        return proceed(env, status);
    }
    ending.release();
    {
        LiveBridges& live = live_bridges();
        std::lock_guard<std::mutex> lock(live.mutex);
        live.channels.push_back(std::move(channel));
    }
    utils::LogSink::register_logger(&forward);
    return true;
}

}  // namespace sonorix::support
