/*
 * Builds an Environment, replacing null field trials with an empty set and a null clock with the
 * real-time one; the clock stays unowned.
 */
#include "kit/base/environment.h"

#include <utility>

namespace webrtc {

Environment CreateEnvironment(std::unique_ptr<FieldTrialsView> field_trials, Clock* clock) {
    if (!field_trials) field_trials = std::make_unique<FieldTrials>("");
    return Environment(make_ref_counted<Environment::Storage>(
        Environment::Storage{std::move(field_trials), clock ? clock : Clock::GetRealTimeClock(),
                             CreateDefaultTaskQueueFactory()}));
}

}  // namespace webrtc
