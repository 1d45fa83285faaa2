// The binding error for an exception that script code (a getter, a setter, a handler, a console
// method) threw into a Node-API call: it keeps the very value thrown, whatever it is, and gives it
// back without looking into it. Napi::Error's own Value() first asks the value whether it is one
// of node-addon-api's wrappers of a thrown primitive, a property check that runs a Proxy's traps:
// a revoked Proxy, or one whose `has` trap throws, would leave an exception of its own pending in
// place of what was thrown (one whose `has` trap says yes would be read for the wrapped value),
// and the host would lose both. node-addon-api asks that question of every Napi::Error that
// escapes into one of its callback wrappers, and of every error it makes from a failed call; so
// the binding makes its own Node-API calls, tests them with `check` or `proceed` (env_going.hpp),
// and hands errors to the script with `script_value` or `throw_into_script`, never through
// Value() or ThrowAsJavaScriptException().
//
//   try {
//       check(env, napi_set_named_property(env, object, "muted", value));
//   } catch (const Napi::Error& e) {
//       napi_reject_deferred(env, deferred, script_value(env, e));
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

    // Napi::Error's would read the value's "message", which runs the script's getters and traps.
    const char* what() const noexcept override;

private:
    ScriptException(napi_env env, napi_value thrown, napi_value holder);

    // A plain object of the binding's own with the value as its one data property: a reference
    // cannot hold a primitive, and reading the property back runs no code of the script.
    Napi::ObjectReference holder_;
};

// After a call that returned `status`, not napi_ok: returns when script code threw in it (a
// failed call reports napi_pending_exception, a failed property read or assignment
// napi_generic_failure with the exception pending); else throws the host's error as
// node-addon-api makes it, a TypeError for a value of the wrong type.
void throw_if_host_error(napi_env env, napi_status status);

// Throws the binding error unless `status` is napi_ok: what script code threw in the call as a
// ScriptException, else the host's error.
void check(napi_env env, napi_status status);

// What the script is to see of a binding error: for a ScriptException the value thrown, as it is;
// else the error's own object. Null when there is nothing to give (the environment is going).
napi_value script_value(napi_env env, const Napi::Error& error);

// Makes `script_value` of the error the pending exception of `env`, when there is one.
void throw_into_script(napi_env env, const Napi::Error& error);

}  // namespace sonorix::support
