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
    static KitClock clock;
    return &clock;
}

}  // namespace webrtc
