// The task-queue face of a kit thread: something tasks can be posted to, one at a time, in the
// order in which they fall due. Thread (thread.h) is the implementation.
#ifndef KIT_BASE_TASK_QUEUE_BASE_H_
#define KIT_BASE_TASK_QUEUE_BASE_H_

#include "absl/functional/any_invocable.h"
#include "kit/base/time_delta.h"

namespace webrtc {

class TaskQueueBase {
public:
    // Stops the queue (tasks not yet run are destroyed) and frees it.
    virtual void Delete() = 0;

    virtual void PostTask(absl::AnyInvocable<void() &&> task) = 0;
    // Runs `task` once `delay` has passed on the kit clock (fake in tests), give or take a
    // millisecond.
    virtual void PostDelayedTask(absl::AnyInvocable<void() &&> task, TimeDelta delay) = 0;
    // The same, for callers that need the delay kept as closely as the OS allows.
    virtual void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task,
                                              TimeDelta delay) = 0;

    // The queue whose task is running on the calling thread, or nullptr.
    static TaskQueueBase* Current();
    bool IsCurrent() const { return Current() == this; }

protected:
    // Marks `queue` as current on this thread for the setter's lifetime.
    class CurrentTaskQueueSetter {
    public:
        explicit CurrentTaskQueueSetter(TaskQueueBase* queue);
        ~CurrentTaskQueueSetter();
        CurrentTaskQueueSetter(const CurrentTaskQueueSetter&) = delete;
        CurrentTaskQueueSetter& operator=(const CurrentTaskQueueSetter&) = delete;

    private:
        TaskQueueBase* const previous_;
    };

    virtual ~TaskQueueBase() = default;
};

namespace task_queue_internal {
// Makes `queue` current on the calling thread; for queue implementations only.
void SetCurrent(TaskQueueBase* queue);
}  // namespace task_queue_internal

}  // namespace webrtc

#endif  // KIT_BASE_TASK_QUEUE_BASE_H_
