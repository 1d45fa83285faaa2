#include "kit/base/thread.h"

#include <algorithm>
#include <atomic>
#include <deque>
#include <stdexcept>

#include "kit/base/checks.h"
#include "kit/base/epoll_socket_server.h"
#include "kit/base/event.h"
#include "kit/base/platform_thread.h"
#include "kit/base/time_utils.h"

namespace webrtc {
namespace {

// While tasks keep coming, I/O is still looked at after this many of them.
constexpr int kTasksBetweenIoPolls = 16;
// Longest chain of threads blocked on each other that the cycle check follows.
constexpr int kMaxBlockChain = 64;

thread_local Thread* t_current_thread = nullptr;

struct QueuedTask {
    int64_t due_us;
    uint64_t sequence;
    absl::AnyInvocable<void() &&> task;
};

// True when `a` runs after `b`: later due, or equally due and posted later.
bool RunsLater(const QueuedTask& a, const QueuedTask& b) {
    return a.due_us != b.due_us ? a.due_us > b.due_us : a.sequence > b.sequence;
}

// What the caller of a blocking call waits on. The posted task signals it when it has run,
// or when it is destroyed without running because the target stopped.
struct BlockingCallState {
    Event done;
    bool ran = false;
    std::exception_ptr error;
};

class BlockingCallTask {
public:
    BlockingCallTask(absl::FunctionRef<void()> functor, BlockingCallState* state)
        : functor_(functor), state_(state) {}
    BlockingCallTask(BlockingCallTask&& other) noexcept
        : functor_(other.functor_), state_(std::exchange(other.state_, nullptr)) {}
    BlockingCallTask& operator=(BlockingCallTask&&) = delete;
    ~BlockingCallTask() {
        // Dropped without running: release the caller, who finds `ran` false.
        if (state_ != nullptr) state_->done.Set();
    }

    void operator()() && {
        try {
            functor_();
        } catch (...) {
            state_->error = std::current_exception();
        }
        state_->ran = true;
        // The caller may free the state as soon as it is signalled.
        std::exchange(state_, nullptr)->done.Set();
    }

private:
    absl::FunctionRef<void()> functor_;
    BlockingCallState* state_;
};

}  // namespace

enum class LoopState { kNotStarted, kRunning, kQuitting };

// The part of a thread that its OS thread shares: it outlives the Thread object when the
// object is destroyed by its own task.
struct Thread::Loop {
    explicit Loop(std::unique_ptr<SocketServer> server) : socket_server(std::move(server)) {}

    const std::unique_ptr<SocketServer> socket_server;
    std::mutex mutex;
    // Tasks posted without delay, in post order (their due times never decrease: they are read
    // under the lock from a monotonic clock), and delayed tasks in a heap ordered with RunsLater.
    // The next task is the earlier of the two fronts by (due time, post order).
    std::deque<QueuedTask> ready;
    std::vector<QueuedTask> delayed;
    uint64_t next_sequence = 0;
    LoopState state = LoopState::kNotStarted;
    // Set while the thread sleeps (or is about to) in its socket server; posts wake it only then.
    bool waiting = false;
    // Mirrors state == kQuitting for the running thread, which checks it between tasks.
    std::atomic<bool> quit_requested{false};

    // Takes the next task if it is due; otherwise returns how long to sleep.
    std::optional<QueuedTask> TakeDue(int64_t now_us, TimeDelta* wait) {
        const bool has_delayed = !delayed.empty();
        const bool take_delayed =
            has_delayed && (ready.empty() || !RunsLater(delayed.front(), ready.front()));
        if (!take_delayed && !ready.empty()) {
            QueuedTask task = std::move(ready.front());
            ready.pop_front();
            return task;
        }
        if (!has_delayed) {
            *wait = SocketServer::kForever;
            return std::nullopt;
        }
        if (delayed.front().due_us > now_us) {
            *wait = TimeDelta::Micros(delayed.front().due_us - now_us);
            return std::nullopt;
        }
        std::pop_heap(delayed.begin(), delayed.end(), RunsLater);
        QueuedTask task = std::move(delayed.back());
        delayed.pop_back();
        return task;
    }
};

// Every live Thread, for waking them all when the fake clock moves, and the lock that guards
// the blocked-on links used to find cycles of blocking calls.
class ThreadRegistry {
public:
    static ThreadRegistry& Instance() {
        static ThreadRegistry* const registry = new ThreadRegistry();  // used until exit
        return *registry;
    }

    void Add(Thread* thread) {
        std::lock_guard<std::mutex> lock(mutex_);
        threads_.push_back(thread);
    }

    void Remove(Thread* thread) {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase(threads_, thread);
        // A caller still unwinding from a blocking call into `thread` must not lead the cycle
        // check to it.
        for (Thread* other : threads_) {
            if (other->blocked_on_ == thread) other->blocked_on_ = nullptr;
        }
    }

    void WakeAll() {
        std::lock_guard<std::mutex> lock(mutex_);
        for (Thread* thread : threads_) thread->loop_->socket_server->WakeUp();
    }

    // Records that `caller` waits for `target`, unless `target` already (transitively) waits
    // for `caller`.
    bool TryBlock(Thread* caller, Thread* target) {
        std::lock_guard<std::mutex> lock(mutex_);
        Thread* t = target;
        for (int i = 0; t != nullptr && i < kMaxBlockChain; ++i) {
            if (t == caller) return false;
            t = t->blocked_on_;
        }
        caller->blocked_on_ = target;
        return true;
    }

    void Unblock(Thread* caller) {
        std::lock_guard<std::mutex> lock(mutex_);
        caller->blocked_on_ = nullptr;
    }

private:
    std::mutex mutex_;
    std::vector<Thread*> threads_;
};

namespace thread_internal {
void WakeAllThreads() { ThreadRegistry::Instance().WakeAll(); }
}  // namespace thread_internal

std::unique_ptr<Thread> Thread::Create() {
    return std::make_unique<Thread>(std::make_unique<NullSocketServer>());
}

std::unique_ptr<Thread> Thread::CreateWithSocketServer() {
    return std::make_unique<Thread>(std::make_unique<EpollSocketServer>());
}

Thread::Thread(std::unique_ptr<SocketServer> socket_server)
    : loop_(std::make_shared<Loop>(std::move(socket_server))) {
    RTC_CHECK(loop_->socket_server != nullptr);
    ThreadRegistry::Instance().Add(this);
}

Thread::~Thread() {
    const bool self = IsCurrent();
    Stop();
    ThreadRegistry::Instance().Remove(this);
    if (self) {
        // The rest of the running task must not reach this object through Current().
        t_current_thread = nullptr;
        task_queue_internal::SetCurrent(nullptr);
    }
}

Thread* Thread::Current() { return t_current_thread; }

bool Thread::SetName(std::string_view name, const void* /*owner*/) {
    std::lock_guard<std::mutex> lock(loop_->mutex);
    if (loop_->state != LoopState::kNotStarted) return false;
    name_ = std::string(name);
    return true;
}

bool Thread::Start() {
    std::lock_guard<std::mutex> lock(loop_->mutex);
    if (loop_->state != LoopState::kNotStarted) return false;
    try {
        os_thread_ = std::thread(&Thread::Run, loop_, this, name_);
    } catch (const std::system_error&) {
        return false;
    }
    loop_->state = LoopState::kRunning;
    return true;
}

void Thread::Quit() {
    {
        std::lock_guard<std::mutex> lock(loop_->mutex);
        loop_->state = LoopState::kQuitting;
        loop_->quit_requested.store(true, std::memory_order_release);
    }
    loop_->socket_server->WakeUp();
}

void Thread::Stop() {
    Quit();
    if (!os_thread_.joinable()) return;
    if (os_thread_.get_id() == std::this_thread::get_id()) {
        os_thread_.detach();
    } else {
        os_thread_.join();
    }
}

bool Thread::IsQuitting() const {
    std::lock_guard<std::mutex> lock(loop_->mutex);
    return loop_->state == LoopState::kQuitting;
}

bool Thread::IsRunning() const {
    std::lock_guard<std::mutex> lock(loop_->mutex);
    return loop_->state == LoopState::kRunning;
}

SocketServer* Thread::socketserver() { return loop_->socket_server.get(); }

void Thread::AllowInvokesToThread(Thread* thread) {
    std::lock_guard<std::mutex> lock(policy_mutex_);
    invoke_policy_enabled_ = true;
    allowed_targets_.push_back(thread);
}

void Thread::DisallowAllInvokes() {
    std::lock_guard<std::mutex> lock(policy_mutex_);
    invoke_policy_enabled_ = true;
    allowed_targets_.clear();
}

bool Thread::IsInvokeToThreadAllowed(Thread* target) const {
    if (target == this) return true;
    std::lock_guard<std::mutex> lock(policy_mutex_);
    return !invoke_policy_enabled_ ||
           std::find(allowed_targets_.begin(), allowed_targets_.end(), target) !=
               allowed_targets_.end();
}

void Thread::PostTask(absl::AnyInvocable<void() &&> task) { PostAt(std::move(task), std::nullopt); }

void Thread::PostDelayedTask(absl::AnyInvocable<void() &&> task, TimeDelta delay) {
    PostAt(std::move(task), std::max(delay, TimeDelta::Zero()));
}

void Thread::PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task, TimeDelta delay) {
    PostDelayedTask(std::move(task), delay);
}

void Thread::Delete() {
    Stop();
    delete this;
}

void Thread::PostAt(absl::AnyInvocable<void() &&> task, std::optional<TimeDelta> delay) {
    RTC_CHECK(task) << "an empty task was posted to thread \"" << name_ << "\"";
    absl::AnyInvocable<void() &&> dropped;
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(loop_->mutex);
        if (loop_->state == LoopState::kQuitting) {
            dropped = std::move(task);  // destroyed below, outside the lock
        } else {
            const int64_t now = TimeMicros();
            if (delay) {
                loop_->delayed.push_back(QueuedTask{time_internal::AddMicros(now, delay->us()),
                                                    loop_->next_sequence++, std::move(task)});
                std::push_heap(loop_->delayed.begin(), loop_->delayed.end(), RunsLater);
            } else {
                loop_->ready.push_back(QueuedTask{now, loop_->next_sequence++, std::move(task)});
            }
            wake = loop_->waiting;
        }
    }
    if (wake) loop_->socket_server->WakeUp();
}

void Thread::BlockingCallImpl(absl::FunctionRef<void()> functor) {
    if (IsCurrent()) {
        functor();
        return;
    }
    Thread* const caller = Current();
    if (caller != nullptr) {
        RTC_CHECK(caller->IsInvokeToThreadAllowed(this))
            << "blocking call from thread \"" << caller->name() << "\" to thread \"" << name()
            << "\" is not allowed";
    }
    BlockingCallState state;
    {
        std::lock_guard<std::mutex> lock(loop_->mutex);
        if (loop_->state != LoopState::kRunning) {
            throw std::runtime_error("blocking call to thread \"" + name_ +
                                     "\", which is not running");
        }
    }
    if (caller != nullptr) {
        RTC_CHECK(ThreadRegistry::Instance().TryBlock(caller, this))
            << "blocking call from thread \"" << caller->name() << "\" to thread \"" << name()
            << "\" would deadlock: that thread is waiting for this one";
    }
    PostTask(BlockingCallTask(functor, &state));
    state.done.Wait(Event::kForever);
    if (caller != nullptr) ThreadRegistry::Instance().Unblock(caller);
    if (!state.ran) {
        throw std::runtime_error("blocking call to thread \"" + name_ +
                                 "\" dropped: the thread stopped before running it");
    }
    if (state.error) std::rethrow_exception(state.error);
}

void Thread::Run(std::shared_ptr<Loop> loop, Thread* self, std::string name) {
    if (!name.empty()) SetCurrentThreadName(name);
    t_current_thread = self;
    task_queue_internal::SetCurrent(self);
    int tasks_since_io = 0;
    std::deque<QueuedTask> batch;
    while (true) {
        TimeDelta wait = SocketServer::kForever;
        {
            std::lock_guard<std::mutex> lock(loop->mutex);
            if (loop->state == LoopState::kQuitting) break;
            const int64_t now = TimeMicros();
            if (!loop->ready.empty() &&
                (loop->delayed.empty() || loop->delayed.front().due_us > now)) {
                // No delayed task is due, so every ready task goes first: take them all at once
                // and leave the lock to the posters.
                batch.swap(loop->ready);
            } else if (std::optional<QueuedTask> next = loop->TakeDue(now, &wait)) {
                batch.push_back(std::move(*next));
            }
            loop->waiting = batch.empty();
        }
        if (batch.empty()) {
            tasks_since_io = 0;
            loop->socket_server->Wait(wait, true);
            continue;
        }
        while (!batch.empty() && !loop->quit_requested.load(std::memory_order_acquire)) {
            std::move(batch.front().task)();
            batch.pop_front();  // captures go before the next task runs
            if (++tasks_since_io >= kTasksBetweenIoPolls) {
                tasks_since_io = 0;
                loop->socket_server->Wait(TimeDelta::Zero(), true);
            }
        }
    }
    batch.clear();  // the rest of a batch cut short by Quit
    std::deque<QueuedTask> dropped_ready;
    std::vector<QueuedTask> dropped_delayed;
    {
        std::lock_guard<std::mutex> lock(loop->mutex);
        dropped_ready.swap(loop->ready);
        dropped_delayed.swap(loop->delayed);
    }
    dropped_ready.clear();
    dropped_delayed.clear();
    t_current_thread = nullptr;
    task_queue_internal::SetCurrent(nullptr);
}

}  // namespace webrtc
