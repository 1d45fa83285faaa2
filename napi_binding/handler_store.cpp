#include "handler_store.hpp"

#include <atomic>

#include "env_going.hpp"

namespace sonorix::support {

namespace {

// The environment's WeakMap from script object to handler store, with the WeakMap methods as
// they were when the module was loaded.
struct Stores {
    napi_ref map = nullptr;
    napi_ref get = nullptr;
    napi_ref set = nullptr;
};

void free_stores(napi_env env, void* data, void*) {
    auto* stores = static_cast<Stores*>(data);
    for (napi_ref ref : {stores->map, stores->get, stores->set})
        if (ref != nullptr) napi_delete_reference(env, ref);
    delete stores;
}

// Keys are never reused, so a slot cleared late cannot take a newer handler with it. A Number
// key is exact up to 2^53.
std::atomic<uint64_t> next_key{0};

bool value_of(napi_env env, napi_ref ref, napi_value* value) {
    return proceed(env, napi_get_reference_value(env, ref, value));
}

// The store of `owner`, made on first use.
bool store_of(napi_env env, napi_value owner, napi_value* store) {
    void* data = nullptr;
    if (!proceed(env, napi_get_instance_data(env, &data))) return false;
    if (data == nullptr) throw Napi::Error::New(env, "The handler stores are not initialised");
    const Stores& stores = *static_cast<Stores*>(data);
    napi_value map;
    napi_value get;
    napi_value set;
    if (!value_of(env, stores.map, &map) || !value_of(env, stores.get, &get) ||
        !value_of(env, stores.set, &set))
        return false;
    if (!proceed(env, napi_call_function(env, map, get, 1, &owner, store))) return false;
    napi_valuetype type;
    if (!proceed(env, napi_typeof(env, *store, &type))) return false;
    if (type == napi_object) return true;
    napi_value result;
    if (!proceed(env, napi_create_object(env, store))) return false;
    const napi_value pair[] = {owner, *store};
    return proceed(env, napi_call_function(env, map, set, 2, pair, &result));
}

}  // namespace

bool init_handler_stores(Napi::Env env) {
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
    auto stores = std::make_unique<Stores>();
    if (!proceed(env, napi_create_reference(env, map, 1, &stores->map)) ||
        !proceed(env, napi_create_reference(env, get, 1, &stores->get)) ||
        !proceed(env, napi_create_reference(env, set, 1, &stores->set))) {
        free_stores(env, stores.release(), nullptr);
        return false;
    }
    Stores* raw = stores.get();
    const napi_status status = napi_set_instance_data(env, raw, &free_stores, nullptr);
    if (status != napi_ok) {
        free_stores(env, stores.release(), nullptr);
        return proceed(env, status);
    }
    stores.release();
    return true;
}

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
    if (!proceed(env, napi_create_reference(env, store, 0, &weak))) {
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
    if (napi_get_reference_value(env, store_, &store) == napi_ok && store != nullptr &&
        napi_create_double(env, static_cast<double>(key_), &key) == napi_ok) {
        napi_delete_property(env, store, key, nullptr);
    }
    napi_delete_reference(env, store_);
    store_ = nullptr;
}

}  // namespace sonorix::support
