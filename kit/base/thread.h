// A kit thread: an OS thread that runs a queue of tasks one at a time, in the order in which
// they fall due (FIFO for tasks due at the same time), and sleeps in its socket server between
// them.
//
//   std::unique_ptr<Thread> worker = Thread::Create();          // no I/O
//   std::unique_ptr<Thread> network = Thread::CreateWithSocketServer();   // epoll + wake-up
//   network->SetName("srx-net", nullptr);                       // before Start; cut to 15 bytes
//   network->Start();
//
//   network->PostTask([] { ... });                               // runs later on `network`
//   network->PostDelayedTask([] { ... }, TimeDelta::Millis(500)); // due by the kit clock
//   int n = network->BlockingCall([&] { return Count(); });      // runs there, waits, returns
//
// Blocking calls
// - On the target thread itself the function runs inline.
// - From a thread that is not a kit thread (a test's main thread, the host's workers) a
//   blocking call may go to any kit thread.
// - Between kit threads: once a thread has called AllowInvokesToThread (or DisallowAllInvokes)
//   it may block only on the threads it allowed; the factory's threads allow signaling->worker,
//   signaling->network and worker->network. A thread that never set a policy may block on any.
//   A call in a refused direction, or one that would close a cycle of threads blocked on each
//   other, is a programming error: it aborts with a message naming both threads instead of
//   deadlocking.
// - An exception thrown by the function is rethrown to the caller.
// - A blocking call to a thread that is not running, or that stops before running the function,
//   throws std::runtime_error instead of waiting forever.
//
// Stopping
// - Stop() (and the destructor) lets the running task finish, then ends the thread and waits for
//   it. Tasks still queued are destroyed without running, on the stopping kit thread; tasks posted
//   afterwards are destroyed at once. A stopped thread cannot be started again.
// - Stop() or the destructor called on the thread itself (an owner released by its own task)
//   cannot wait for the thread: the thread ends after the current task, on its own.
//
// Tasks: an exception that escapes a posted task ends the process (std::terminate), like any
// uncaught exception on a thread; posting an empty task is a programming error.
//
// Time: delays use the kit clock, so under a ScopedFakeClock (fake_clock.h) delayed tasks fall
// due only as the test advances it.
//
// I/O: socketserver() is the thread's SocketServer; see socket_server.h for watching descriptors.
#ifndef KIT_BASE_THREAD_H_
#define KIT_BASE_THREAD_H_

#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "absl/functional/any_invocable.h"
#include "absl/functional/function_ref.h"
#include "kit/base/socket_server.h"
#include "kit/base/task_queue_base.h"
#include "kit/base/time_delta.h"

namespace webrtc {

class Thread : public TaskQueueBase {
public:
    static std::unique_ptr<Thread> Create();
    static std::unique_ptr<Thread> CreateWithSocketServer();

    explicit Thread(std::unique_ptr<SocketServer> socket_server);
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;
    ~Thread() override;

    // The kit thread running the caller, or nullptr on any other thread.
    static Thread* Current();

    // Names the thread (the OS name is set when it starts). False once started.
    bool SetName(std::string_view name, const void* owner);
    const std::string& name() const { return name_; }

    // False if already started or stopped, or if the OS thread cannot be made.
    bool Start();
    void Stop();
    // Asks the thread to end after its current task, without waiting.
    void Quit();
    bool IsQuitting() const;
    bool IsRunning() const;
    bool IsCurrent() const { return Current() == this; }

    SocketServer* socketserver();

    void AllowInvokesToThread(Thread* thread);
    void DisallowAllInvokes();
    bool IsInvokeToThreadAllowed(Thread* target) const;

    void PostTask(absl::AnyInvocable<void() &&> task) override;
    void PostDelayedTask(absl::AnyInvocable<void() &&> task, TimeDelta delay) override;
    void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task,
                                      TimeDelta delay) override;
    // Stops the thread and frees it; only for threads not owned by a unique_ptr.
    void Delete() override;

    template <typename Functor, typename R = std::invoke_result_t<Functor>>
    R BlockingCall(Functor&& functor) {
        if constexpr (std::is_void_v<R>) {
            BlockingCallImpl([&functor] { std::forward<Functor>(functor)(); });
        } else if constexpr (std::is_reference_v<R>) {
            std::remove_reference_t<R>* result = nullptr;
            BlockingCallImpl([&] { result = &std::forward<Functor>(functor)(); });
            return static_cast<R>(*result);
        } else {
            std::optional<R> result;
            BlockingCallImpl([&] { result.emplace(std::forward<Functor>(functor)()); });
            return std::move(*result);
        }
    }

private:
    struct Loop;
    friend struct Loop;
    friend class ThreadRegistry;

    static void Run(std::shared_ptr<Loop> loop, Thread* self, std::string name);
    void BlockingCallImpl(absl::FunctionRef<void()> functor);
    // No delay: the FIFO of tasks due now; a delay: the heap of delayed tasks.
    void PostAt(absl::AnyInvocable<void() &&> task, std::optional<TimeDelta> delay);

    std::shared_ptr<Loop> loop_;
    std::thread os_thread_;
    std::string name_;

    mutable std::mutex policy_mutex_;
    bool invoke_policy_enabled_ = false;
    std::vector<const Thread*> allowed_targets_;

    // The thread this one is blocked on in a BlockingCall; guarded by the registry's lock.
    Thread* blocked_on_ = nullptr;
};

namespace thread_internal {
// Wakes every kit thread so it looks at the clock again (used when a fake clock moves).
void WakeAllThreads();
}  // namespace thread_internal

}  // namespace webrtc

#endif  // KIT_BASE_THREAD_H_
