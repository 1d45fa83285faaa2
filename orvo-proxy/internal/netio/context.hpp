#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

namespace orvo::netio {

class Resolver;

// Cancellation of one request's work: fired when the client that asked for it has gone away.
// Single-threaded (the program runs one I/O thread).
class Context : public std::enable_shared_from_this<Context> {
public:
    class Registration {
    public:
        Registration() = default;
        Registration(std::weak_ptr<Context> owner, uint64_t id)
            : owner_(std::move(owner)), id_(id) {}
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        ~Registration();

    private:
        std::weak_ptr<Context> owner_;
        uint64_t id_ = 0;
    };

    // `resolver` takes the request's name lookups; the event loop's own when null.
    static std::shared_ptr<Context> make(std::shared_ptr<Resolver> resolver = nullptr) {
        auto ctx = std::make_shared<Context>();
        ctx->resolver_ = std::move(resolver);
        return ctx;
    }

    const std::shared_ptr<Resolver>& resolver() const { return resolver_; }

    bool cancelled() const { return cancelled_; }
    void cancel();
    // Runs fn on cancellation, at once when already cancelled; dropping the registration forgets
    // it.
    Registration onCancel(std::function<void()> fn);

private:
    void forget(uint64_t id) { actions_.erase(id); }

    bool cancelled_ = false;
    uint64_t nextID_ = 1;
    std::map<uint64_t, std::function<void()>> actions_;
    std::shared_ptr<Resolver> resolver_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace orvo::netio
