/*
 * Collects packets into a current group and, when a packet opens the next one, compares the
 * finished group with the one before it. The first deltas therefore need a third group to begin. A
 * reset drops both groups, and the packet that caused it starts the new history.
 */
#include "kit/cc/inter_arrival_delta.h"

#include <algorithm>

namespace webrtc {

bool InterArrivalDelta::ComputeDeltas(Timestamp send_time, Timestamp arrival_time,
                                      Timestamp system_time, size_t packet_size, Deltas* deltas) {
    if (!current_.IsEmpty() &&
        arrival_time - current_.complete_time > kArrivalTimeOffsetThreshold) {
        Reset();
    }
    bool calculated = false;
    if (current_.IsEmpty()) {
        current_.first_send_time = send_time;
        current_.send_time = send_time;
        current_.first_arrival = arrival_time;
    } else if (send_time < current_.first_send_time) {
        // Sent before the group being collected: a reordered packet says nothing new.
        return false;
    } else if (NewTimestampGroup(arrival_time, send_time)) {
        bool reset = false;
        if (!previous_.IsEmpty()) {
            const TimeDelta send_delta = current_.send_time - previous_.send_time;
            const TimeDelta arrival_delta = current_.complete_time - previous_.complete_time;
            const TimeDelta system_delta = current_.last_system_time - previous_.last_system_time;
            // Groups that arrived 3 s apart by the peer's clock but were reported in one feedback
            // message reach this limit.
            if (arrival_delta - system_delta >= kArrivalTimeOffsetThreshold) {
                // The peer's timeline jumped against ours.
                reset = true;
            } else if (arrival_delta < TimeDelta::Zero()) {
                // Below the threshold the group still becomes previous_, but yields no deltas.
                reset = ++reordered_groups_ >= kReorderedResetThreshold;
            } else {
                reordered_groups_ = 0;
                deltas->send_delta = send_delta;
                deltas->arrival_delta = arrival_delta;
                deltas->size_delta_bytes = current_.size - previous_.size;
                calculated = true;
            }
        }
        if (reset) {
            Reset();
        } else {
            previous_ = current_;
            current_ = SendTimeGroup{};
        }
        current_.first_send_time = send_time;
        current_.send_time = send_time;
        current_.first_arrival = arrival_time;
    } else {
        // A packet reordered within the group must not move its last send time back.
        current_.send_time = std::max(current_.send_time, send_time);
    }
    current_.size += static_cast<int64_t>(packet_size);
    current_.complete_time = arrival_time;
    current_.last_system_time = system_time;
    return calculated;
}

bool InterArrivalDelta::NewTimestampGroup(Timestamp arrival_time, Timestamp send_time) const {
    if (BelongsToBurst(arrival_time, send_time)) return false;
    // Measured from the group's first packet: one sent 5 ms after it still belongs, one sent 6 ms
    // after does not.
    return send_time - current_.first_send_time > kSendTimeGroupLength;
}

bool InterArrivalDelta::BelongsToBurst(Timestamp arrival_time, Timestamp send_time) const {
    const TimeDelta arrival_delta = arrival_time - current_.complete_time;
    const TimeDelta send_delta = send_time - current_.send_time;
    if (send_delta.IsZero()) return true;
    const TimeDelta propagation_delta = arrival_delta - send_delta;
    // A packet sent 10 ms after the group's last but arriving 2 ms after it has a propagation
    // delta of -8 ms and joins. The duration limit keeps such a group from growing without end.
    return propagation_delta < TimeDelta::Zero() && arrival_delta <= kBurstDeltaThreshold &&
           arrival_time - current_.first_arrival < kMaxBurstDuration;
}

void InterArrivalDelta::Reset() {
    current_ = SendTimeGroup{};
    previous_ = SendTimeGroup{};
    reordered_groups_ = 0;
}

}  // namespace webrtc
