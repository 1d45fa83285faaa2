// Lets posted tasks outlive their owner safely: the owner keeps a flag, each task holds a
// reference to it, and a task whose flag was marked dead does nothing.
//
//   class Port {
//       ~Port() { safety_->SetNotAlive(); }            // on the owner's thread
//       void Arm() { thread_->PostDelayedTask(SafeTask(safety_, [this] { Hello(); }), kPeriod); }
//       scoped_refptr<PendingTaskSafetyFlag> safety_ = PendingTaskSafetyFlag::Create();
//   };
//
// ScopedTaskSafety does the SetNotAlive() in its destructor. Mark the flag dead on the thread
// the tasks run on: a task that has already passed the check runs to its end.
#ifndef KIT_BASE_PENDING_TASK_SAFETY_FLAG_H_
#define KIT_BASE_PENDING_TASK_SAFETY_FLAG_H_

#include <atomic>
#include <utility>

#include "absl/functional/any_invocable.h"
#include "kit/base/ref_count.h"
#include "kit/base/scoped_refptr.h"

namespace webrtc {

class PendingTaskSafetyFlag final : public RefCountedNonVirtual<PendingTaskSafetyFlag> {
public:
    // A flag that starts alive.
    static scoped_refptr<PendingTaskSafetyFlag> Create();
    // The same, for owners that are made on one thread and used on another.
    static scoped_refptr<PendingTaskSafetyFlag> CreateDetached();
    // A flag that starts dead (for owners that become alive later with SetAlive).
    static scoped_refptr<PendingTaskSafetyFlag> CreateDetachedInactive();

    ~PendingTaskSafetyFlag() = default;

    void SetNotAlive() { alive_.store(false, std::memory_order_release); }
    void SetAlive() { alive_.store(true, std::memory_order_release); }
    bool alive() const { return alive_.load(std::memory_order_acquire); }

private:
    friend class RefCountedNonVirtual<PendingTaskSafetyFlag>;
    explicit PendingTaskSafetyFlag(bool alive) : alive_(alive) {}
    std::atomic<bool> alive_;
};

// Owns a flag and marks it dead when destroyed; put it last among the owner's members.
class ScopedTaskSafety {
public:
    ScopedTaskSafety() = default;
    ScopedTaskSafety(const ScopedTaskSafety&) = delete;
    ScopedTaskSafety& operator=(const ScopedTaskSafety&) = delete;
    ~ScopedTaskSafety() { flag_->SetNotAlive(); }

    const scoped_refptr<PendingTaskSafetyFlag>& flag() const { return flag_; }

private:
    scoped_refptr<PendingTaskSafetyFlag> flag_ = PendingTaskSafetyFlag::Create();
};

// Wraps `task` so that it runs only while `flag` is alive.
inline absl::AnyInvocable<void() &&> SafeTask(scoped_refptr<PendingTaskSafetyFlag> flag,
                                              absl::AnyInvocable<void() &&> task) {
    return [flag = std::move(flag), task = std::move(task)]() mutable {
        if (flag->alive()) std::move(task)();
    };
}

}  // namespace webrtc

#endif  // KIT_BASE_PENDING_TASK_SAFETY_FLAG_H_
