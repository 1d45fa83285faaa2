#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace orvo::binding {

// One upstream proxy as the host configures it. Protocol is kept exactly as given; it is
// interpreted (case-insensitively) only when a connection is attempted.
struct UpstreamProxy {
    std::string Protocol;
    std::string Host;
    int64_t Port = 0;
    std::string Username;
    std::string Password;

    bool hasCredentials() const { return !Username.empty() || !Password.empty(); }
};

struct Binding {
    std::string ViewID;
    int64_t LocalPort = 0;
    UpstreamProxy Upstream;
};

// What may leave the process about an upstream: never the credentials themselves.
struct UpstreamSnapshot {
    std::string Protocol;
    std::string Host;
    int64_t Port = 0;
    bool HasAuth = false;
};

struct BindingSnapshot {
    std::string ViewID;
    int64_t LocalPort = 0;
    UpstreamSnapshot Upstream;
};

// All bindings of the process, by view id. Bindings are copied in and out, so a change never
// alters a binding that a request has already taken.
class Registry {
public:
    void Upsert(const Binding& binding);
    std::optional<Binding> Get(const std::string& viewID) const;
    void Remove(const std::string& viewID);
    std::vector<BindingSnapshot> Snapshot() const;
    std::size_t Size() const;

private:
    mutable std::shared_mutex mu_;
    std::map<std::string, Binding> bindings_;
};

}  // namespace orvo::binding
