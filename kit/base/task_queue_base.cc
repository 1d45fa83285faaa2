/*
 * Keeps the current queue in a thread-local pointer that starts out null on each thread. The
 * setter restores the value it found, so setters can nest, whereas SetCurrent overwrites it with
 * nothing to undo the change.
 */
#include "kit/base/task_queue_base.h"

namespace webrtc {
namespace {

thread_local TaskQueueBase* t_current = nullptr;

}  // namespace

TaskQueueBase* TaskQueueBase::Current() { return t_current; }

TaskQueueBase::CurrentTaskQueueSetter::CurrentTaskQueueSetter(TaskQueueBase* queue)
    : previous_(t_current) {
    t_current = queue;
}

TaskQueueBase::CurrentTaskQueueSetter::~CurrentTaskQueueSetter() { t_current = previous_; }

namespace task_queue_internal {
void SetCurrent(TaskQueueBase* queue) { t_current = queue; }
}  // namespace task_queue_internal

}  // namespace webrtc
