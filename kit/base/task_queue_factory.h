// Makes task queues for code that needs a queue of its own (each one a started kit Thread).
//
//   auto queue = factory.CreateTaskQueue("encoder", TaskQueueFactory::Priority::kNormal);
//   queue->PostTask(...);    // the queue stops (dropping tasks not yet run) when destroyed
#ifndef KIT_BASE_TASK_QUEUE_FACTORY_H_
#define KIT_BASE_TASK_QUEUE_FACTORY_H_

#include <memory>
#include <string_view>

#include "kit/base/task_queue_base.h"

namespace webrtc {

struct TaskQueueDeleter {
    void operator()(TaskQueueBase* queue) const { queue->Delete(); }
};

class TaskQueueFactory {
public:
    enum class Priority { kNormal, kHigh, kLow };
    virtual ~TaskQueueFactory() = default;
    virtual std::unique_ptr<TaskQueueBase, TaskQueueDeleter> CreateTaskQueue(
        std::string_view name, Priority priority) const = 0;
};

std::unique_ptr<TaskQueueFactory> CreateDefaultTaskQueueFactory();

}  // namespace webrtc

#endif  // KIT_BASE_TASK_QUEUE_FACTORY_H_
