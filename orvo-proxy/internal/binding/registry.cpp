/*
 * Keeps the bindings in a map ordered by view id behind a reader-writer lock: changes take it
 * exclusively, while lookups, listings and the count share it.
 */
#include "binding/registry.hpp"

#include <mutex>

namespace orvo::binding {

void Registry::Upsert(const Binding& binding) {
    std::unique_lock lock(mu_);
    // Replaces the whole binding, so an update that carries no credentials also drops the ones
    // stored before.
    bindings_.insert_or_assign(binding.ViewID, binding);
}

std::optional<Binding> Registry::Get(const std::string& viewID) const {
    std::shared_lock lock(mu_);
    auto it = bindings_.find(viewID);
    if (it == bindings_.end()) return std::nullopt;
    return it->second;
}

void Registry::Remove(const std::string& viewID) {
    std::unique_lock lock(mu_);
    bindings_.erase(viewID);
}

std::vector<BindingSnapshot> Registry::Snapshot() const {
    std::shared_lock lock(mu_);
    std::vector<BindingSnapshot> out;
    out.reserve(bindings_.size());
    for (const auto& [id, b] : bindings_) {
        // Credentials shrink to a flag here; a username or a password alone is enough to set it.
        out.push_back(
            {b.ViewID,
             b.LocalPort,
             {b.Upstream.Protocol, b.Upstream.Host, b.Upstream.Port, b.Upstream.hasCredentials()}});
    }
    return out;
}

std::size_t Registry::Size() const {
    std::shared_lock lock(mu_);
    return bindings_.size();
}

}  // namespace orvo::binding
