#include "kit/base/clock.h"

#include "kit/base/time_utils.h"

namespace webrtc {
namespace {

class KitClock final : public Clock {
public:
    Timestamp CurrentTime() override { return Timestamp::Micros(TimeMicros()); }
};

}  // namespace

Clock* Clock::GetRealTimeClock() {
    // Never destroyed: threads may read the time while the process exits.
    static KitClock* const clock = new KitClock();
    return clock;
}

}  // namespace webrtc
