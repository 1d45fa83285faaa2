/*
 * Implements task queues as kit threads, each named and then started before it is handed out, so
 * tasks can be posted at once. A thread that fails to start aborts the program, and the priority
 * is ignored.
 */
#include "kit/base/task_queue_factory.h"

#include "kit/base/checks.h"
#include "kit/base/thread.h"

namespace webrtc {
namespace {

class ThreadTaskQueueFactory final : public TaskQueueFactory {
public:
    std::unique_ptr<TaskQueueBase, TaskQueueDeleter> CreateTaskQueue(
        std::string_view name, Priority /*priority*/) const override {
        std::unique_ptr<Thread> thread = Thread::Create();
        thread->SetName(name, nullptr);
        RTC_CHECK(thread->Start()) << "cannot start task queue thread " << name;
        // Ownership moves to a pointer whose deleter calls Delete(), since TaskQueueBase has a
        // protected destructor.
        return std::unique_ptr<TaskQueueBase, TaskQueueDeleter>(thread.release());
    }
};

}  // namespace

std::unique_ptr<TaskQueueFactory> CreateDefaultTaskQueueFactory() {
    return std::make_unique<ThreadTaskQueueFactory>();
}

}  // namespace webrtc
