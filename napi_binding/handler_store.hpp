// Where the event handlers of a script object live: in a plain object, its handler store, that a
// WeakMap of the environment (module_data.hpp) ties to the script object. A handler usually refers
// to its object
// (`s.onSignalingData((id, b) => s.sendSignalingData(id, b))`); kept there, object, store and
// handler form a cycle the garbage collector sees and frees as a whole, where a handler held
// from native code would keep its object, and with it the core, alive for good. Native code
// holds a store only weakly and looks the handler up at each delivery.
//
//   auto slot = HandlerSlot::put(env, object, handler);
//   napi_value f;
//   if (slot->get(env, &f) && f != nullptr) call(f);   // null: the object was collected
//   slot->clear(env);                                  // when the handler is no longer used
//
// Everything here runs on the script thread of the environment.
#pragma once

#include <napi.h>

#include <cstdint>
#include <memory>

namespace sonorix::support {

// One handler in the store of one script object, under a key of its own, so that a replaced
// handler stays until what was queued for it is delivered, and no longer.
class HandlerSlot {
public:
    // Puts `handler` into the store of `owner`. A handler that is not a function is refused
    // with the Error "Invalid argument" and nothing is put. Null when the environment is going.
    static std::unique_ptr<HandlerSlot> put(Napi::Env env, Napi::Object owner, Napi::Value handler);

    // The weak reference can only go on the script thread: whoever owns a slot clears it there.
    HandlerSlot(const HandlerSlot&) = delete;
    HandlerSlot& operator=(const HandlerSlot&) = delete;

    // Sets `handler` to the handler, or to null once its object was collected. False when the
    // environment is going; throws the binding error for any other failure.
    [[nodiscard]] bool get(napi_env env, napi_value* handler) const;

    // Takes the handler out of the store, if its object still lives, and lets go of the store.
    // Never throws; what the host refuses (a going environment) is left to its teardown.
    void clear(napi_env env);

private:
    HandlerSlot(napi_ref store, uint64_t key) : store_(store), key_(key) {}

    napi_ref store_;  // weak; deleted by clear
    const uint64_t key_;
};

}  // namespace sonorix::support
