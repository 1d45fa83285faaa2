/*
 * Runs the registered actions once when a request is cancelled, in order of registration, since
 * ids grow and the map is sorted by them. A Registration holds its context weakly, so it may
 * outlive it.
 */
#include "netio/context.hpp"

namespace orvo::netio {

Context::Registration::Registration(Registration&& other) noexcept
    : owner_(std::move(other.owner_)), id_(other.id_) {
    other.id_ = 0;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
    if (this != &other) {
        if (auto o = owner_.lock(); o && id_) o->forget(id_);
        owner_ = std::move(other.owner_);
        id_ = other.id_;
        other.id_ = 0;
    }
    return *this;
}

Context::Registration::~Registration() {
    if (auto o = owner_.lock(); o && id_) o->forget(id_);
}

void Context::cancel() {
    if (cancelled_) return;
    cancelled_ = true;
    // Taken out first: an action may drop a registration, and forget() must not erase from the map
    // being walked.
    auto actions = std::move(actions_);
    actions_.clear();
    for (auto& [id, fn] : actions) fn();
}

Context::Registration Context::onCancel(std::function<void()> fn) {
    if (cancelled_) {
        fn();
        return {};
    }
    uint64_t id = nextID_++;
    actions_.emplace(id, std::move(fn));
    return Registration(weak_from_this(), id);
}

}  // namespace orvo::netio
