// The entry points of sonorix.node.
#include <napi.h>

#include "module_entry.hpp"

namespace {

Napi::Object Init(Napi::Env env, Napi::Object exports) {
    return sonorix::support::InitModule(env, exports, {});
}

}  // namespace

NODE_API_MODULE(sonorix, Init)
