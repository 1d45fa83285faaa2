// Carries one kind of core event to the script handler that a setter registered. The core calls
// the native function on whatever thread raises the event; the function copies the arguments
// and queues them without waiting; the script thread calls the handler with them converted
// (chat id first, as a BigInt) and `this` undefined.
//
//   auto bridge = CallbackBridge<int64_t, ConnectionInfo>::create(env, handler,
//   "onConnectionChange",
//                                                                 kEventQueueLimits);
//   core->on_connection_change([bridge](int64_t chat, ConnectionInfo info) {
//       bridge->emit(chat, info);
//   });
//
// The native function and its copies share the bridge; when the last copy goes, the bridge
// lets go of the host's thread-safe function. A handler never keeps the event loop alive.
#pragma once

#include <napi.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "env_going.hpp"
#include "js_convert.hpp"
#include "script_channel.hpp"

namespace sonorix::support {

// Frames come fast and big: a script that falls behind loses the oldest first.
inline constexpr QueueLimits kFrameQueueLimits{.max_items = 512, .max_bytes = 64u << 20};
// Every other event is small and rare; the bound only stops a stuck script from exhausting memory.
inline constexpr QueueLimits kEventQueueLimits{.max_items = 16384, .max_bytes = 16u << 20};

// Logs, as a warning of the library, that `count` events named `event` were dropped.
void report_dropped_events(const std::string& event, uint64_t count);

// Bytes a payload keeps alive beyond its own size, for the queue's bound.
template <class T>
size_t payload_bytes(const T&) {
    return 0;
}
inline size_t payload_bytes(const std::string& s) {
    return s.size();
}
inline size_t payload_bytes(const wrtc::models::Frame& frame) {
    return frame.data.size();
}
template <class T>
size_t payload_bytes(const std::vector<T>& list) {
    size_t total = list.size() * sizeof(T);
    for (const T& item : list) total += payload_bytes(item);
    return total;
}

template <class... Args>
class CallbackBridge {
public:
    using Payload = std::tuple<std::decay_t<Args>...>;

    // On the script thread. A handler that is not a function makes the host refuse: the binding
    // error is thrown and nothing is made. Gives null, with nothing made, when the environment is
    // going.
    static std::shared_ptr<CallbackBridge> create(Napi::Env env, Napi::Value handler,
                                                  std::string event, QueueLimits limits) {
        auto channel = ScriptChannel<Payload>::create(env, handler, "srx_callback", limits,
                                                      &CallbackBridge::deliver,
                                                      [event](Napi::Env, uint64_t dropped) {
                                                          report_dropped_events(event, dropped);
                                                          return true;
                                                      });
        if (channel == nullptr) return nullptr;
        return std::shared_ptr<CallbackBridge>(new CallbackBridge(std::move(channel)));
    }

    ~CallbackBridge() { channel_->release(); }

    CallbackBridge(const CallbackBridge&) = delete;
    CallbackBridge& operator=(const CallbackBridge&) = delete;

    // Any thread; never blocks.
    void emit(const std::decay_t<Args>&... args) {
        Payload payload(args...);
        const size_t bytes =
            sizeof(Payload) +
            std::apply([](const auto&... a) { return (payload_bytes(a) + ... + 0); }, payload);
        channel_->post(std::move(payload), bytes);
    }

private:
    explicit CallbackBridge(std::shared_ptr<ScriptChannel<Payload>> channel)
        : channel_(std::move(channel)) {}

    static bool deliver(Napi::Env env, Napi::Function handler, Payload& payload) {
        return std::apply(
            [&](const auto&... args) {
                const std::array<napi_value, sizeof...(Args)> argv{
                    static_cast<napi_value>(to_js(env, args))...};
                napi_value result;
                return proceed(env, napi_call_function(env, env.Undefined(), handler, argv.size(),
                                                       argv.data(), &result));
            },
            payload);
    }

    const std::shared_ptr<ScriptChannel<Payload>> channel_;
};

}  // namespace sonorix::support
