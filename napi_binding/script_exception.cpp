/*
 * Turns a failed Node-API call into a C++ exception and back into a script one, without running
 * script code on the thrown value. A failure enters through check, which lets throw_if_host_error
 * throw the host's own errors and leaves the script's pending exception to ScriptException::take.
 * On the way out, throw_into_script asks script_value for the value and makes it pending again.
 * The host's error details must be read before another call on the same environment.
 */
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
    // Cleared before the holder is filled, since defining a property fails while an exception is
    // pending.
    if (napi_get_and_clear_last_exception(env, &thrown) != napi_ok) throw Napi::Error::New(env);
    napi_value holder;
    // Defined rather than assigned: an assignment would run a setter that script code had put on
    // Object.prototype under this key.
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

const char* ScriptException::what() const noexcept {
    return "an exception thrown by script code";
}

void throw_if_host_error(napi_env env, napi_status status) {
    // Read first: any further call replaces the host's account of the failure.
    const napi_extended_error_info* last = nullptr;
    napi_extended_error_info failure{};
    if (napi_get_last_error_info(env, &last) == napi_ok && last != nullptr) failure = *last;
    if (status == napi_pending_exception) return;
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) return;
    const char* message =
        failure.error_message != nullptr ? failure.error_message : "Error in native callback";
    // For example, napi_number_expected becomes a TypeError, while napi_invalid_arg falls to the
    // default and becomes a plain Error.
    switch (failure.error_code) {
        case napi_object_expected:
        case napi_string_expected:
        case napi_boolean_expected:
        case napi_number_expected:
            throw Napi::TypeError::New(env, message);
        default:
            throw Napi::Error::New(env, message);
    }
}

void check(napi_env env, napi_status status) {
    if (status == napi_ok) return;
    throw_if_host_error(env, status);
    throw ScriptException::take(env);
}

napi_value script_value(napi_env env, const Napi::Error& error) {
    if (const auto* thrown = dynamic_cast<const ScriptException*>(&error))
        return thrown->thrown(env);
    return error.IsEmpty() ? nullptr : napi_value(error.Value());
}

void throw_into_script(napi_env env, const Napi::Error& error) {
    // With a null value nothing is thrown here, and the caller simply returns.
    if (const napi_value value = script_value(env, error); value != nullptr) napi_throw(env, value);
}

}  // namespace sonorix::support
