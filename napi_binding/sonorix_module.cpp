// The entry points of sonorix.node. The script class (sonorix_class.hpp over sonorix::Sonorix) and
// the teardown hook that stops every call (sonorix::utils::ShutdownHook::run_all) are given to
// InitModule once the call core exists; until then the module exports the enumerations,
// setLogLevel and LogLevel.
#include <napi.h>

#include "module_entry.hpp"

namespace {

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    return sonorix::support::InitModule(env, exports, {});
}

}  // namespace

NODE_API_MODULE(sonorix, Init)
