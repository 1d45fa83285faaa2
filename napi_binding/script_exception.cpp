#include "script_exception.hpp"

namespace sonorix::support {

namespace {

constexpr const char* kThrownKey = "thrown";

}  // namespace

ScriptException ScriptException::take(napi_env env) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) != napi_ok || !pending)
        throw Napi::Error::New(env);
    napi_value thrown;
    if (napi_get_and_clear_last_exception(env, &thrown) != napi_ok) throw Napi::Error::New(env);
    napi_value holder;
    const napi_property_descriptor keep{kThrownKey, nullptr, nullptr,      nullptr,
                                        nullptr,    thrown,  napi_default, nullptr};
    if (napi_create_object(env, &holder) != napi_ok ||
        napi_define_properties(env, holder, 1, &keep) != napi_ok) {
        // Pending again, for the generic error to carry.
        napi_throw(env, thrown);
        throw Napi::Error::New(env);
    }
    return ScriptException(env, thrown, holder);
}

ScriptException::ScriptException(napi_env env, napi_value thrown, napi_value holder)
    : Napi::Error(env, thrown), holder_(Napi::Persistent(Napi::Object(env, holder))) {}

napi_value ScriptException::thrown(napi_env env) const {
    napi_value holder;
    napi_value value;
    if (napi_get_reference_value(env, holder_, &holder) != napi_ok || holder == nullptr ||
        napi_get_named_property(env, holder, kThrownKey, &value) != napi_ok)
        return nullptr;
    return value;
}

}  // namespace sonorix::support
