// Groups sent packets into bursts (packets sent within a few milliseconds of each other) and
// gives, for each pair of consecutive groups, how far apart they were sent and how far apart
// they arrived. The difference of the two is how much the path's queue grew in between: the
// input of the delay-based estimator.
#ifndef KIT_CC_INTER_ARRIVAL_DELTA_H_
#define KIT_CC_INTER_ARRIVAL_DELTA_H_

#include <cstddef>

#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"

namespace webrtc {

class InterArrivalDelta {
public:
    // Packets sent within this of a group's first packet belong to it.
    static constexpr TimeDelta kSendTimeGroupLength = TimeDelta::Millis(5);
    // A gap in arrivals longer than this (the sender paused, or the path broke) starts afresh.
    static constexpr TimeDelta kArrivalTimeOffsetThreshold = TimeDelta::Seconds(3);
    // Arrivals that go backwards this many groups in a row start afresh too.
    static constexpr int kReorderedResetThreshold = 3;
    // A packet that arrives this soon after the group's last, having taken less time on the
    // way, was held up behind it in a burst: it joins the group.
    static constexpr TimeDelta kBurstDeltaThreshold = TimeDelta::Millis(5);
    static constexpr TimeDelta kMaxBurstDuration = TimeDelta::Millis(100);

    struct Deltas {
        TimeDelta send_delta;
        TimeDelta arrival_delta;
        int64_t size_delta_bytes = 0;
    };

    // Packets in the order they arrived. True, with `deltas` set, when this packet closed a
    // group and a group before it exists to compare with.
    bool ComputeDeltas(Timestamp send_time, Timestamp arrival_time, Timestamp system_time,
                       size_t packet_size, Deltas* deltas);

private:
    struct SendTimeGroup {
        bool IsEmpty() const { return !complete_time.IsFinite(); }
        int64_t size = 0;
        Timestamp first_send_time = Timestamp::MinusInfinity();
        Timestamp send_time = Timestamp::MinusInfinity();
        Timestamp first_arrival = Timestamp::MinusInfinity();
        Timestamp complete_time = Timestamp::MinusInfinity();
        Timestamp last_system_time = Timestamp::MinusInfinity();
    };

    bool NewTimestampGroup(Timestamp arrival_time, Timestamp send_time) const;
    bool BelongsToBurst(Timestamp arrival_time, Timestamp send_time) const;
    void Reset();

    SendTimeGroup current_;
    SendTimeGroup previous_;
    int reordered_groups_ = 0;
};

}  // namespace webrtc

#endif  // KIT_CC_INTER_ARRIVAL_DELTA_H_
