// How fast data gets through: the bytes the peer acknowledged receiving over the last window
// of arrival time. A decrease sets the rate below it; increases may not run far ahead of it.
#ifndef KIT_CC_ACKNOWLEDGED_BITRATE_ESTIMATOR_H_
#define KIT_CC_ACKNOWLEDGED_BITRATE_ESTIMATOR_H_

#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "kit/base/data_rate.h"
#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"
#include "kit/cc/network_types.h"

namespace webrtc {

class AcknowledgedBitrateEstimator {
public:
    static constexpr TimeDelta kWindow = TimeDelta::Millis(500);

    // Received packets in arrival order.
    void IncomingPacketFeedbackVector(const std::vector<PacketResult>& packets);
    // None until a whole window of arrivals has been seen.
    std::optional<DataRate> bitrate() const;

private:
    std::deque<std::pair<Timestamp, DataSize>> window_;
    DataSize window_bytes_;
    Timestamp first_arrival_ = Timestamp::PlusInfinity();
    Timestamp last_arrival_ = Timestamp::MinusInfinity();
};

}  // namespace webrtc

#endif  // KIT_CC_ACKNOWLEDGED_BITRATE_ESTIMATOR_H_
