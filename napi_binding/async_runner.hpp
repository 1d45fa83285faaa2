// Runs one core operation on a worker thread of the host's pool and settles a promise with its
// result on the script thread.
//
//   return run_async(env, [core, chat_id] { return core->create_call(chat_id); });
//   return run_async(env, [core, chat_id] { core->stop(chat_id); },
//                    [queues, chat_id] { queues->discard(chat_id); });  // script thread, first
//
// The operation holds its own copies of the arguments and a shared reference to the core, so
// the core outlives every operation still running even when the script object is collected
// meanwhile. The worker thread never touches a script value.
//
// Settlement: a result is converted by JsConvert and resolves the promise; any exception of the
// operation rejects it with an Error carrying the exception's message, also when that message
// is empty (a non-standard exception gives "A native exception was thrown"); a result that
// cannot be converted rejects the promise with the conversion's error. Only when rejecting
// itself fails does the error become an uncaught exception of the host. In an environment that
// is going away (a worker terminated meanwhile) the promise is left as it is and nothing is
// thrown; the work item is freed all the same. The optional step given with the operation runs
// on the script thread right before the promise settles, whatever the outcome: what it does is
// done before any continuation of the promise runs. It must not throw.
#pragma once

#include <napi.h>

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "env_going.hpp"
#include "js_convert.hpp"
#include "script_exception.hpp"

namespace sonorix::support {

// No step before the settlement.
struct NoStep {
    void operator()() const noexcept {}
};

template <class Result, class Op, class Convert = JsConvert, class Step = NoStep>
class AsyncRunner : public Napi::AsyncWorker {
public:
    // Settles `deferred`, made by the caller, after `before_settling`.
    AsyncRunner(Napi::Env env, napi_deferred deferred, Op op, Step before_settling = {})
        : Napi::AsyncWorker(env, "generic", Napi::Object::New(env)),
          deferred_(deferred),
          op_(std::move(op)),
          before_settling_(std::move(before_settling)) {}

protected:
    void Execute() override {
        try {
            if constexpr (std::is_void_v<Result>) {
                op_();
            } else {
                result_.emplace(op_());
            }
        } catch (const std::exception& e) {
            fail(e.what());
        } catch (...) {
            fail("A native exception was thrown");
        }
    }

    // As the base does, but without letting a refused handle scope throw into the host.
    void OnWorkComplete(Napi::Env env, napi_status status) override {
        napi_handle_scope scope;
        if (status != napi_cancelled && napi_open_handle_scope(env, &scope) == napi_ok) {
            OnOK();
            napi_close_handle_scope(env, scope);
        }
        Destroy();
    }

    // Never throws: the host calls it from a C callback, possibly while tearing down.
    void OnOK() override {
        try {
            settle();
        } catch (const Napi::Error& e) {
            // Even rejecting failed: the host reports the error as uncaught, if it still can.
            if (!env_going(Env())) throw_into_script(Env(), e);
        } catch (...) {
        }
    }

private:
    void settle() {
        before_settling_();
        napi_env env = Env();
        if (failed_) {
            reject_with(error_);
            return;
        }
        napi_value value;
        try {
            if constexpr (std::is_void_v<Result>) {
                value = Env().Undefined();
            } else {
                value = Convert{}(Env(), *result_);
            }
        } catch (const Napi::Error& e) {
            if (env_going(env)) return;
            // What a setter or a replaced Map threw, as it is.
            if (const napi_value error = script_value(env, e); error != nullptr) reject(error);
            return;
        } catch (const std::exception& e) {
            if (!env_going(env)) reject_with(e.what());
            return;
        }
        (void)proceed(env, napi_resolve_deferred(env, deferred_, value));
    }

    void reject(napi_value error) {
        (void)proceed(Env(), napi_reject_deferred(Env(), deferred_, error));
    }

    // Rejects with an Error carrying `message`.
    void reject_with(const std::string& message) {
        napi_env env = Env();
        napi_value text;
        napi_value error;
        if (proceed(env, napi_create_string_utf8(env, message.data(), message.size(), &text)) &&
            proceed(env, napi_create_error(env, nullptr, text, &error)))
            reject(error);
    }

    void fail(const char* message) {
        failed_ = true;
        error_ = message;
    }

    using Storage =
        std::conditional_t<std::is_void_v<Result>, std::monostate, std::optional<Result>>;

    const napi_deferred deferred_;
    Op op_;
    Step before_settling_;
    Storage result_;
    // Kept apart from the message, which may be empty.
    bool failed_ = false;
    std::string error_;
};

template <class Op>
using AsyncRunnerVoid = AsyncRunner<void, Op>;

// Queues the operation and returns its promise; `before_settling` runs on the script thread just
// before it settles. A refusal of the host throws the binding error
// and frees the work item; in an environment that is going, nothing is queued and the result is
// empty.
template <class Op, class Step = NoStep>
Napi::Value run_async(Napi::Env env, Op op, Step before_settling = {}) {
    using Result = std::invoke_result_t<Op&>;
    napi_deferred deferred;
    napi_value promise;
    if (!proceed(env, napi_create_promise(env, &deferred, &promise))) return Napi::Value();
    auto runner = std::make_unique<AsyncRunner<Result, Op, JsConvert, Step>>(
        env, deferred, std::move(op), std::move(before_settling));
    runner->Queue();
    runner.release();  // the host owns it now; it deletes itself after settling
    return Napi::Value(env, promise);
}

template <class Op>
Napi::Value run_async_void(Napi::Env env, Op op) {
    static_assert(std::is_void_v<std::invoke_result_t<Op&>>);
    return run_async(env, std::move(op));
}

}  // namespace sonorix::support
