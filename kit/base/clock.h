// The kit clock as an object, for code that is handed a clock (through Environment) rather than
// calling TimeMillis(). The real-time clock reads the kit clock, so it follows a fake clock too.
#ifndef KIT_BASE_CLOCK_H_
#define KIT_BASE_CLOCK_H_

#include <cstdint>

#include "kit/base/timestamp.h"

namespace webrtc {

class Clock {
public:
    virtual ~Clock() = default;
    virtual Timestamp CurrentTime() = 0;
    int64_t TimeInMilliseconds() { return CurrentTime().ms(); }
    int64_t TimeInMicroseconds() { return CurrentTime().us(); }

    // The process-wide clock over TimeMicros().
    static Clock* GetRealTimeClock();
};

}  // namespace webrtc

#endif  // KIT_BASE_CLOCK_H_
