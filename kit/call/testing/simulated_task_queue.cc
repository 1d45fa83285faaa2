/*
 * Turns each posted task into an event of the network, due at the network's current time plus the
 * delay, and runs it there with this queue set as the current one.
 */
#include "kit/call/testing/simulated_task_queue.h"

#include <algorithm>
#include <utility>

namespace webrtc::test {

SimulatedTaskQueue::SimulatedTaskQueue(SimulatedNetwork& network) : network_(network) {}

SimulatedTaskQueue::~SimulatedTaskQueue() {
    *alive_ = false;
}

void SimulatedTaskQueue::PostTask(absl::AnyInvocable<void() &&> task) {
    PostDelayedTask(std::move(task), TimeDelta::Zero());
}

void SimulatedTaskQueue::PostDelayedTask(absl::AnyInvocable<void() &&> task, TimeDelta delay) {
    // The network keeps tasks as copyable functions; the task itself is move-only.
    auto shared = std::make_shared<absl::AnyInvocable<void() &&>>(std::move(task));
    network_.ScheduleAt(network_.Now() + std::max(delay, TimeDelta::Zero()),
                        [this, alive = alive_, shared] {
                            // The event shares the flag, so it can be read after the queue is
                            // gone; `this` is used only past this check.
                            if (!*alive || !*shared) return;
                            CurrentTaskQueueSetter current(this);
                            std::move (*shared)();
                        });
}

}  // namespace webrtc::test
