// What loading the module does, once per script environment: install the log bridge, register
// the environment's clean-up hook, define the script class, export the enumerations,
// setLogLevel and LogLevel. Nothing else starts at load time.
#pragma once

#include <napi.h>

namespace sonorix::support {

struct ModuleParts {
    // Defines the script class on the exports object (it sets "Sonorix"); false, with nothing
    // set, when the environment is going.
    bool (*define_class)(Napi::Env env, Napi::Object exports) = nullptr;
    // Stops the calls of the core objects the environment made; run when an environment that
    // loaded the module is torn down, on its thread.
    void (*stop_all_calls)() = nullptr;
};

// Fills and returns `exports`. A refusal of the host makes the binding error the pending exception
// and returns an empty object, which fails the load; steps done before the failure stay in
// effect. When the environment is going away (a worker terminated while it loads the module),
// gives up quietly and returns an empty object.
Napi::Object InitModule(Napi::Env env, Napi::Object exports, const ModuleParts& parts);

}  // namespace sonorix::support
