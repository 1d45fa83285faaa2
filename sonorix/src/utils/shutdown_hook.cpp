/*
 * Keeps cleanup functions under numeric ids, each tagged with the scope of the thread that added
 * it. A run first collects the matching ids under the recursive lock, then looks up and calls each
 * function with the lock still held. The scope is a thread-local number, so adding and running
 * must happen on the same thread for an entry to match, except in a run over every scope.
 */
#include "utils/shutdown_hook.hpp"

#include <atomic>
#include <exception>
#include <vector>

#include "kit/base/logging.h"

namespace sonorix::utils {

namespace {

thread_local uint64_t current_scope = 0;
std::atomic<uint64_t> last_scope{0};
std::atomic<bool> process_exiting{false};

}  // namespace

void ShutdownHook::enter_new_scope() {
    // fetch_add returns the old value, so the first scope entered is 1 and 0 stays with threads
    // that never call this.
    current_scope = last_scope.fetch_add(1, std::memory_order_relaxed) + 1;
}

ShutdownHook& ShutdownHook::instance() {
    static ShutdownHook* const hook = new ShutdownHook();
    return *hook;
}

void ShutdownHook::run_at_exit() {
    // Set before the run, so that the functions called already see exiting() as true.
    process_exiting.store(true, std::memory_order_release);
    instance().run_every_scope();
}

bool ShutdownHook::exiting() {
    return process_exiting.load(std::memory_order_acquire);
}

uint64_t ShutdownHook::add_function(std::function<void()> function) {
    std::lock_guard lock(mutex_);
    // Ids are not reused after a removal, so a stale id cannot remove a newer entry.
    const uint64_t id = ++counter_;
    functions_.emplace(id, Entry{current_scope, std::move(function)});
    return id;
}

void ShutdownHook::remove_function(uint64_t id) {
    std::lock_guard lock(mutex_);
    functions_.erase(id);
}

void ShutdownHook::run_functions() {
    run(current_scope);
}

void ShutdownHook::run_every_scope() {
    run(std::nullopt);
}

void ShutdownHook::run(std::optional<uint64_t> scope) {
    std::lock_guard lock(mutex_);
    // The ids first: a function that adds or removes entries must not invalidate the walk.
    std::vector<uint64_t> ids;
    ids.reserve(functions_.size());
    // The map is unordered, so functions must not count on running in the order they were added.
    for (const auto& [id, entry] : functions_) {
        if (!scope || entry.scope == *scope) ids.push_back(id);
    }
    for (const uint64_t id : ids) {
        const auto it = functions_.find(id);
        // A function called earlier in this run may have removed this entry.
        if (it == functions_.end()) continue;
        // A copy, so that a function removing itself does not destroy what is running.
        const std::function<void()> function = it->second.function;
        try {
            function();
        } catch (const std::exception& e) {
            RTC_LOG(LS_ERROR) << "Shutdown hook " << id << " failed: " << e.what();
        } catch (...) {
            RTC_LOG(LS_ERROR) << "Shutdown hook " << id << " failed";
        }
    }
}

}  // namespace sonorix::utils
