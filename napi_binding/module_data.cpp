/*
 * Ties one ModuleData to each environment: init_module_data builds it and hands it to the host as
 * instance data, module_data looks it up, and call_on_next_turn goes through that lookup to reach
 * the scheduler. The host frees it through free_module_data, which also cleans up after a build
 * that fails halfway.
 */
#include "module_data.hpp"

#include <memory>
#include <utility>

#include "env_going.hpp"

namespace sonorix::support {

namespace {

void free_module_data(napi_env env, void* raw, void*) {
    auto* data = static_cast<ModuleData*>(raw);
    for (napi_ref ref : {data->stores, data->stores_get, data->stores_set})
        if (ref != nullptr) napi_delete_reference(env, ref);
    delete data;
}

// The count of 1 makes the reference strong, so the value outlives the handle scope of the load.
bool keep(napi_env env, napi_value value, napi_ref* ref) {
    return proceed(env, napi_create_reference(env, value, 1, ref));
}

}  // namespace

bool init_module_data(Napi::Env env) {
    napi_value global;
    napi_value constructor;
    napi_value map;
    napi_value get;
    napi_value set;
    if (!proceed(env, napi_get_global(env, &global)) ||
        !proceed(env, napi_get_named_property(env, global, "WeakMap", &constructor)) ||
        !proceed(env, napi_new_instance(env, constructor, 0, nullptr, &map)) ||
        !proceed(env, napi_get_named_property(env, map, "get", &get)) ||
        !proceed(env, napi_get_named_property(env, map, "set", &set)))
        return false;
    auto data = std::make_unique<ModuleData>();
    bool kept = false;
    try {
        // Stops at the first step that fails; references not made by then are still null, and
        // free_module_data skips those.
        kept = keep(env, map, &data->stores) && keep(env, get, &data->stores_get) &&
               keep(env, set, &data->stores_set) &&
               (data->next_turn = NextTurn::create(env)) != nullptr;
    } catch (...) {
        free_module_data(env, data.release(), nullptr);
        throw;
    }
    if (!kept) {
        free_module_data(env, data.release(), nullptr);
        return false;
    }
    const napi_status status = napi_set_instance_data(env, data.get(), &free_module_data, nullptr);
    if (status != napi_ok) {
        free_module_data(env, data.release(), nullptr);
        return proceed(env, status);
    }
    // The host now owns the data and will run free_module_data on it; keeping it here as well
    // would delete it twice.
    data.release();
    return true;
}

bool module_data(napi_env env, const ModuleData** data) {
    void* raw = nullptr;
    if (!proceed(env, napi_get_instance_data(env, &raw))) return false;
    if (raw == nullptr) throw Napi::Error::New(env, "The module data is not initialised");
    *data = static_cast<const ModuleData*>(raw);
    return true;
}

bool call_on_next_turn(napi_env env, std::function<void()> step) {
    const ModuleData* data;
    return module_data(env, &data) && data->next_turn->schedule(std::move(step));
}

}  // namespace sonorix::support
