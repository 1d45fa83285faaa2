// The entry points of sonorix.node: the script class over the core object, and the teardown
// hook that stops the calls of every core object the environment made.
#include <napi.h>

#include "module_entry.hpp"
#include "sonorix.hpp"
#include "sonorix_class.hpp"
#include "utils/shutdown_hook.hpp"

namespace {

using ScriptClass = sonorix::support::Sonorix<sonorix::Sonorix>;

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    // Every environment runs on a thread of its own, where it makes its core objects and where
    // its teardown runs.
    sonorix::utils::ShutdownHook::enter_new_scope();
    return sonorix::support::InitModule(
        env, exports, {&ScriptClass::Init, &sonorix::utils::ShutdownHook::run_all});
}

}  // namespace

NODE_API_MODULE(sonorix, Init)
