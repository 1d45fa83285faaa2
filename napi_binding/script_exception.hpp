// The binding error for an exception that script code (a handler, a console method) threw into a
// Node-API call: it keeps the very value thrown, whatever it is, and gives it back without
// looking into it. Napi::Error's own Value() first asks the value whether it is one of
// node-addon-api's wrappers of a thrown primitive, a property check that runs a Proxy's traps:
// a revoked Proxy, or one whose `has` trap throws, would leave an exception of its own pending in
// place of what was thrown, and the host would lose both.
//
//   try {
//       if (!proceed(env, napi_call_function(env, recv, handler, argc, argv, &result))) return;
//   } catch (const ScriptException& e) {
//       napi_fatal_exception(env, e.thrown(env));
//   }
//
// Script thread only. It is a Napi::Error too, so every other catch of the binding sees it as
// before.
#pragma once

#include <napi.h>

namespace sonorix::support {

class ScriptException : public Napi::Error {
public:
    // Takes the exception pending in `env`. Throws the generic binding error instead when none is
    // pending or the host refuses to keep it.
    static ScriptException take(napi_env env);

    // What was thrown; null only when the host refuses (the environment is going).
    napi_value thrown(napi_env env) const;

private:
    ScriptException(napi_env env, napi_value thrown, napi_value holder);

    // A plain object of the binding's own with the value as its one data property: a reference
    // cannot hold a primitive, and reading the property back runs no code of the script.
    Napi::ObjectReference holder_;
};

}  // namespace sonorix::support
