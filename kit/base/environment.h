// What every kit object is built with: field trials, a clock and a task-queue factory. Cheap to
// copy (copies share the same utilities); each CreateEnvironment call makes new ones.
//
//   Environment env = CreateEnvironment(std::make_unique<FieldTrials>(trials_text));
//   env.field_trials().IsEnabled("WebRTC-DataChannel-Dcsctp");
#ifndef KIT_BASE_ENVIRONMENT_H_
#define KIT_BASE_ENVIRONMENT_H_

#include <memory>

#include "kit/base/clock.h"
#include "kit/base/field_trials.h"
#include "kit/base/ref_count.h"
#include "kit/base/scoped_refptr.h"
#include "kit/base/task_queue_factory.h"

namespace webrtc {

class Environment {
public:
    Environment(const Environment&) = default;
    Environment(Environment&&) = default;
    Environment& operator=(const Environment&) = default;
    Environment& operator=(Environment&&) = default;

    const FieldTrialsView& field_trials() const { return *storage_->field_trials; }
    Clock& clock() const { return *storage_->clock; }
    TaskQueueFactory& task_queue_factory() const { return *storage_->task_queue_factory; }

private:
    friend Environment CreateEnvironment(std::unique_ptr<FieldTrialsView> field_trials,
                                         Clock* clock);

    struct Storage {
        std::unique_ptr<const FieldTrialsView> field_trials;
        Clock* clock;
        std::unique_ptr<TaskQueueFactory> task_queue_factory;
    };
    explicit Environment(scoped_refptr<FinalRefCountedObject<Storage>> storage)
        : storage_(std::move(storage)) {}

    scoped_refptr<FinalRefCountedObject<Storage>> storage_;
};

// Field trials default to none, the clock to Clock::GetRealTimeClock().
Environment CreateEnvironment(std::unique_ptr<FieldTrialsView> field_trials = nullptr,
                              Clock* clock = nullptr);

}  // namespace webrtc

#endif  // KIT_BASE_ENVIRONMENT_H_
