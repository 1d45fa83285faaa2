// A task queue whose tasks run inside a SimulatedNetwork's event loop, at their due time on the
// fake clock, so that code that posts (delayed) tasks runs deterministically in media tests.
// While one of its tasks runs it is TaskQueueBase::Current().
//
//   SimulatedNetwork network(clock, link, link, /*seed=*/1);
//   SimulatedTaskQueue worker(network);
//   auto call = Call::Create(CallConfig(env, &worker));   // timers run as the network runs
//   network.RunFor(TimeDelta::Seconds(10));
#ifndef KIT_CALL_TESTING_SIMULATED_TASK_QUEUE_H_
#define KIT_CALL_TESTING_SIMULATED_TASK_QUEUE_H_

#include <memory>

#include "absl/functional/any_invocable.h"
#include "kit/base/task_queue_base.h"
#include "kit/call/testing/simulated_network.h"

namespace webrtc::test {

class SimulatedTaskQueue : public TaskQueueBase {
public:
    explicit SimulatedTaskQueue(SimulatedNetwork& network);
    // Tasks still pending never run.
    ~SimulatedTaskQueue() override;
    SimulatedTaskQueue(const SimulatedTaskQueue&) = delete;
    SimulatedTaskQueue& operator=(const SimulatedTaskQueue&) = delete;

    void Delete() override { delete this; }
    void PostTask(absl::AnyInvocable<void() &&> task) override;
    void PostDelayedTask(absl::AnyInvocable<void() &&> task, TimeDelta delay) override;
    void PostDelayedHighPrecisionTask(absl::AnyInvocable<void() &&> task,
                                      TimeDelta delay) override {
        PostDelayedTask(std::move(task), delay);
    }

private:
    SimulatedNetwork& network_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace webrtc::test

#endif  // KIT_CALL_TESTING_SIMULATED_TASK_QUEUE_H_
