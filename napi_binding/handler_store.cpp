/*
 * Keeps handlers reachable through their owner instead of through native code. put finds or makes
 * the owner's store in the environment's WeakMap, files the handler there under a fresh number and
 * returns a slot with that number and a weak reference to the store. get and clear go back through
 * that reference, so neither needs the owner. put and get check statuses with proceed, while clear
 * ignores failures.
 */
#include "handler_store.hpp"

#include <atomic>

#include "env_going.hpp"
#include "module_data.hpp"

namespace sonorix::support {

namespace {

// Keys are never reused, so a slot cleared late cannot take a newer handler with it. A Number
// key is exact up to 2^53.
std::atomic<uint64_t> next_key{0};

bool value_of(napi_env env, napi_ref ref, napi_value* value) {
    return proceed(env, napi_get_reference_value(env, ref, value));
}

// The store of `owner`, made on first use.
bool store_of(napi_env env, napi_value owner, napi_value* store) {
    const ModuleData* data;
    if (!module_data(env, &data)) return false;
    napi_value map;
    napi_value get;
    napi_value set;
    // The two functions are held beside the map, not looked up on it, so replacing
    // WeakMap.prototype.get in a script changes nothing here.
    if (!value_of(env, data->stores, &map) || !value_of(env, data->stores_get, &get) ||
        !value_of(env, data->stores_set, &set))
        return false;
    if (!proceed(env, napi_call_function(env, map, get, 1, &owner, store))) return false;
    napi_valuetype type;
    if (!proceed(env, napi_typeof(env, *store, &type))) return false;
    // For an owner without a store the lookup answers undefined, and a new object is entered
    // below.
    if (type == napi_object) return true;
    napi_value result;
    if (!proceed(env, napi_create_object(env, store))) return false;
    const napi_value pair[] = {owner, *store};
    return proceed(env, napi_call_function(env, map, set, 2, pair, &result));
}

}  // namespace

std::unique_ptr<HandlerSlot> HandlerSlot::put(Napi::Env env, Napi::Object owner,
                                              Napi::Value handler) {
    napi_valuetype type;
    if (!proceed(env, napi_typeof(env, handler, &type))) return nullptr;
    // The host's own words for a thread-safe function refused over a handler of the wrong type.
    if (type != napi_function) throw Napi::Error::New(env, "Invalid argument");
    napi_value store;
    napi_value key;
    if (!store_of(env, owner, &store)) return nullptr;
    const uint64_t number = next_key.fetch_add(1, std::memory_order_relaxed);
    if (!proceed(env, napi_create_double(env, static_cast<double>(number), &key)) ||
        !proceed(env, napi_set_property(env, store, key, handler)))
        return nullptr;
    napi_ref weak = nullptr;
    // Count 0 makes the reference weak, so it does not keep the store alive.
    if (!proceed(env, napi_create_reference(env, store, 0, &weak))) {
        // No slot will exist to clear this handler, so it would stay as long as the store does.
        napi_delete_property(env, store, key, nullptr);
        return nullptr;
    }
    return std::unique_ptr<HandlerSlot>(new HandlerSlot(weak, number));
}

bool HandlerSlot::get(napi_env env, napi_value* handler) const {
    napi_value store;
    napi_value key;
    if (!proceed(env, napi_get_reference_value(env, store_, &store))) return false;
    if (store == nullptr) {
        *handler = nullptr;
        return true;
    }
    return proceed(env, napi_create_double(env, static_cast<double>(key_), &key)) &&
           proceed(env, napi_get_property(env, store, key, handler));
}

void HandlerSlot::clear(napi_env env) {
    if (store_ == nullptr) return;
    napi_value store = nullptr;
    napi_value key;
    // A collected store took its handler along; then only the reference is left to delete.
    if (napi_get_reference_value(env, store_, &store) == napi_ok && store != nullptr &&
        napi_create_double(env, static_cast<double>(key_), &key) == napi_ok) {
        napi_delete_property(env, store, key, nullptr);
    }
    napi_delete_reference(env, store_);
    // Makes a second clear do nothing.
    store_ = nullptr;
}

}  // namespace sonorix::support
