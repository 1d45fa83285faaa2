// Node-API calls in an environment that may be going away. When a worker is terminated, the host
// stops it from another thread at any moment: from then on every call that could run script is
// refused, and a termination caught inside a call shows as a pending "exception" that is no
// script value. node-addon-api turns such a refusal into an Error built from that value and
// aborts the whole process when it cannot wrap it, or throws into a host that takes no more
// exceptions. The binding's own steps check raw statuses with `proceed` instead and give up
// quietly once the environment is going, freeing what they made; while the environment lives,
// a failure throws the binding error as node-addon-api would.
//
//   napi_value console;
//   if (!proceed(env, napi_get_named_property(env, global, "console", &console))) return false;
#pragma once

#include <napi.h>

namespace sonorix::support {

// Whether the environment refuses to run script because it is being torn down. Any pending
// exception is taken and, while the environment lives, put back.
bool env_going(napi_env env);

// After a Node-API call returned `status`: true when it succeeded; false, with nothing pending
// or thrown, when it failed because the environment is going; otherwise throws the binding error:
// the pending script exception as a ScriptException (script_exception.hpp), or the host's message
// as node-addon-api does.
[[nodiscard]] bool proceed(napi_env env, napi_status status);

}  // namespace sonorix::support
