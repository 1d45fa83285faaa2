// The process-wide list of functions run when the script host tears the module's environment
// down: every core object registers one that stops its calls. Each entry belongs to the scope of
// the thread that added it, and a run calls only the entries of the running thread's scope: the
// host runs every environment (its main script, each worker) on a thread of its own and tears
// them down one by one, and a worker that ends must not stop the calls of the main script or of
// other workers. Threads that never enter a scope share scope 0, so a host with one environment
// stops every call of the process. When the process exits, every entry of every scope runs
// (process_exit.hpp), with `exiting()` true.
//
//   const uint64_t id = ShutdownHook::add([this] { stop_connections(); });
//   ...
//   ShutdownHook::remove(id);   // returns once no run of this function is in flight
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace sonorix::utils {

class ShutdownHook {
public:
    // The process's list, made on first use and never destroyed: the process's exit step runs it
    // after objects made later are gone.
    static ShutdownHook& instance();

    // The operations of the process's list.
    static uint64_t add(std::function<void()> function) {
        return instance().add_function(std::move(function));
    }
    static void remove(uint64_t id) { instance().remove_function(id); }
    static void run_all() { instance().run_functions(); }
    // As the process exits: sets `exiting()`, then calls every stored function of every scope.
    static void run_at_exit();
    // Whether the process is exiting; a function may then stop for good what it owns.
    static bool exiting();

    // Puts the calling thread in a scope of its own, not shared with any other thread (the
    // module does this when an environment loads it); entries it adds from then on belong there.
    static void enter_new_scope();

    ShutdownHook() = default;
    ShutdownHook(const ShutdownHook&) = delete;
    ShutdownHook& operator=(const ShutdownHook&) = delete;

    // Stores the function under the next id, in the calling thread's scope; the first id is 1.
    uint64_t add_function(std::function<void()> function);
    // An id that is not stored is ignored.
    void remove_function(uint64_t id);
    // Calls every stored function of the calling thread's scope; they stay stored. A function
    // that throws is logged and the others still run: a teardown must stop every call it can.
    // The lock is held while the functions run, so a remove from another thread waits for the
    // run to end. A function may add or remove entries itself (the lock is recursive); one it
    // removes is not called.
    void run_functions();
    // The same for the entries of every scope.
    void run_every_scope();

private:
    // Runs the entries of `scope`, or of every scope.
    void run(std::optional<uint64_t> scope);

    std::recursive_mutex mutex_;
    struct Entry {
        uint64_t scope;
        std::function<void()> function;
    };
    std::unordered_map<uint64_t, Entry> functions_;
    uint64_t counter_ = 0;
};

}  // namespace sonorix::utils
