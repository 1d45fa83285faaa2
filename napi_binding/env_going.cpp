#include "env_going.hpp"

#include "script_exception.hpp"

namespace sonorix::support {

namespace {

// A step that runs no script but that the host refuses once the environment is going.
bool can_run_script(napi_env env) {
    napi_value object;
    napi_value value;
    if (napi_create_object(env, &object) != napi_ok || napi_get_undefined(env, &value) != napi_ok)
        return false;
    const napi_property_descriptor probe{"probe", nullptr, nullptr,      nullptr,
                                         nullptr, value,   napi_default, nullptr};
    return napi_define_properties(env, object, 1, &probe) == napi_ok;
}

}  // namespace

bool env_going(napi_env env) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) != napi_ok) return true;
    if (!pending) return !can_run_script(env);
    // A termination caught inside a call is pending like a script's own exception (as null).
    napi_value exception = nullptr;
    if (napi_get_and_clear_last_exception(env, &exception) != napi_ok) return true;
    if (!can_run_script(env)) return true;
    // Alive: the script's exception stays for the caller. Should the host refuse even that, it
    // is going after all.
    return napi_throw(env, exception) != napi_ok;
}

bool proceed(napi_env env, napi_status status) {
    if (status == napi_ok) return true;
    // Only a refusal to run script can mean the environment is going; other failures throw the
    // host's error.
    throw_if_host_error(env, status);
    if (env_going(env)) return false;
    throw ScriptException::take(env);
}

}  // namespace sonorix::support
