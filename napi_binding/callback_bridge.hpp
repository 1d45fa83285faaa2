// Carries one kind of core event to the script handler that a setter registered. The core calls
// the native function on whatever thread raises the event; the function copies the arguments
// and queues them without waiting; the script thread calls the handler with them converted
// (chat id first, as a BigInt) and `this` undefined.
//
//   EventQueues queues;  // one per script object
//   auto slot = HandlerSlot::put(env, object, handler);
//   auto bridge = CallbackBridge<int64_t, ConnectionInfo>::create(env, std::move(slot),
//                                                                 "onConnectionChange",
//                                                                 kEventQueueLimits, queues);
//   core->on_connection_change([bridge](int64_t chat, ConnectionInfo info) {
//       bridge->emit(chat, info);
//   });
//   queues.discard(chat);  // the call was stopped: its events still queued go
//
// The handler stays in its object's handler store (handler_store.hpp); the bridge finds it there
// at each delivery, and drops the event once the object was collected. The native function and
// its copies share the bridge; when the last copy goes, the bridge lets go of the host's
// thread-safe function, which goes once the events queued for the handler are delivered; its
// finalizer takes the handler out of the store. A handler never keeps the event loop alive
// (beyond the one turn a batch left for later asks for). How events reach the script thread,
// a few at a time, and what a throwing handler does: script_channel.hpp.
#pragma once

#include <napi.h>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "env_going.hpp"
#include "handler_store.hpp"
#include "js_convert.hpp"
#include "script_channel.hpp"

namespace sonorix::support {

// Frames come fast and big: a script that falls behind loses the oldest first.
inline constexpr QueueLimits kFrameQueueLimits{.max_items = 512, .max_bytes = 64u << 20};
// Every other event is small and rare; the bound only stops a stuck script from exhausting memory.
inline constexpr QueueLimits kEventQueueLimits{.max_items = 16384, .max_bytes = 16u << 20};

// Logs, as a warning of the library, that events named `event` were dropped.
void report_dropped_events(const std::string& event, DropReport dropped);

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

// The event queues of one script object's handlers. Every event carries its chat id first; once
// the script has stopped a call, the events of its chat id still waiting in any of them go, also
// in the queue of a handler replaced since, which lives on until it is emptied. Script thread only.
class EventQueues {
public:
    template <class Payload>
    void add(const std::shared_ptr<ScriptChannel<Payload>>& channel) {
        static_assert(std::is_same_v<std::tuple_element_t<0, Payload>, int64_t>,
                      "an event starts with its chat id");
        forget_gone();
        queues_.push_back({channel, [queue = channel.get()](int64_t chat_id) {
                               queue->discard_if([chat_id](const Payload& payload) {
                                   return std::get<0>(payload) == chat_id;
                               });
                           }});
    }

    void discard(int64_t chat_id) {
        forget_gone();
        for (const Queue& queue : queues_) {
            if (const auto alive = queue.channel.lock()) queue.discard(chat_id);
        }
    }

private:
    struct Queue {
        std::weak_ptr<void> channel;
        std::function<void(int64_t)> discard;  // only while `channel` is held
    };

    void forget_gone() {
        std::erase_if(queues_, [](const Queue& queue) { return queue.channel.expired(); });
    }

    std::vector<Queue> queues_;
};

template <class... Args>
class CallbackBridge {
public:
    using Payload = std::tuple<std::decay_t<Args>...>;

    // On the script thread; the bridge takes the slot over and adds its queue to `queues`. Gives
    // null, with nothing made and the slot cleared, when the environment is going.
    static std::shared_ptr<CallbackBridge> create(Napi::Env env, std::unique_ptr<HandlerSlot> slot,
                                                  std::string event, QueueLimits limits,
                                                  EventQueues& queues) {
        std::shared_ptr<HandlerSlot> shared(std::move(slot));
        auto channel = ScriptChannel<Payload>::create(
            env, "srx_callback", limits,
            [shared](Napi::Env env, Payload& payload) { return deliver(env, *shared, payload); },
            [event](Napi::Env, DropReport dropped) {
                report_dropped_events(event, dropped);
                return true;
            },
            [shared](napi_env env) { shared->clear(env); });
        if (channel == nullptr) return nullptr;
        queues.add(channel);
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

    static bool deliver(Napi::Env env, const HandlerSlot& slot, Payload& payload) {
        napi_value handler;
        if (!slot.get(env, &handler)) return false;
        // The object and its handlers were collected: nobody is left to tell.
        if (handler == nullptr) return true;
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
