// What the module keeps for each script environment that loads it (the module's instance data):
// the script functions the binding calls later, taken once when the module is loaded, so that
// what a script later does to the globals (a WeakMap method replaced) does not change what the
// binding does, and the means to run a step on the next turn of the event loop, which needs no
// script function at all.
//
//   init_module_data(env);                      // first thing when the module is loaded
//   const ModuleData* data;
//   if (!module_data(env, &data)) return false;  // the environment is going
//   call_on_next_turn(env, [] { ... });
//
// Everything here runs on the script thread of the environment.
#pragma once

#include <napi.h>

#include <functional>
#include <memory>

#include "next_turn.hpp"

namespace sonorix::support {

struct ModuleData {
    // The WeakMap from script object to handler store and its two methods (handler_store.hpp).
    napi_ref stores = nullptr;
    napi_ref stores_get = nullptr;
    napi_ref stores_set = nullptr;
    std::shared_ptr<NextTurn> next_turn;
};

// Takes the functions and makes the WeakMap. False when the environment is going; throws the
// binding error when the host refuses otherwise.
bool init_module_data(Napi::Env env);

// The environment's data. False when the environment is going; throws the binding error when the
// host refuses otherwise, or when the module data was never made.
[[nodiscard]] bool module_data(napi_env env, const ModuleData** data);

// Runs `step` on the next turn of the event loop, once the host has run its due timers and I/O
// (next_turn.hpp: it must not call script code or throw). False, with nothing kept, when the
// environment is going; throws the binding error when the host refuses otherwise.
[[nodiscard]] bool call_on_next_turn(napi_env env, std::function<void()> step);

}  // namespace sonorix::support
