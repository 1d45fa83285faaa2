// The entry points of sonorix.node: the script class over the core object, and the teardown
// hook that stops every call of every core object in the process.
#include <napi.h>

#include "module_entry.hpp"
#include "sonorix.hpp"
#include "sonorix_class.hpp"
#include "utils/shutdown_hook.hpp"

namespace {

using ScriptClass = sonorix::support::Sonorix<sonorix::Sonorix>;

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    return sonorix::support::InitModule(
        env, exports, {&ScriptClass::Init, &sonorix::utils::ShutdownHook::run_all});
}

}  // namespace

NODE_API_MODULE(sonorix, Init)
