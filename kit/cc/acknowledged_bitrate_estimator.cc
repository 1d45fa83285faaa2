/*
 * Keeps a sliding sum of received bytes keyed by arrival time, from which bitrate() derives a rate
 * once arrivals span a full window.
 */
#include "kit/cc/acknowledged_bitrate_estimator.h"

#include <algorithm>

namespace webrtc {

void AcknowledgedBitrateEstimator::IncomingPacketFeedbackVector(
    const std::vector<PacketResult>& packets) {
    for (const PacketResult& packet : packets) {
        if (!packet.IsReceived()) continue;
        first_arrival_ = std::min(first_arrival_, packet.receive_time);
        last_arrival_ = std::max(last_arrival_, packet.receive_time);
        window_.emplace_back(packet.receive_time, packet.sent_packet.size);
        window_bytes_ += packet.sent_packet.size;
    }
    // An entry exactly kWindow old goes too: with the last arrival at 900 ms, one that arrived at
    // 400 ms is dropped.
    while (!window_.empty() && window_.front().first <= last_arrival_ - kWindow) {
        window_bytes_ -= window_.front().second;
        window_.pop_front();
    }
}

std::optional<DataRate> AcknowledgedBitrateEstimator::bitrate() const {
    if (!last_arrival_.IsFinite() || last_arrival_ - first_arrival_ < kWindow) return std::nullopt;
    return window_bytes_ / kWindow;
}

}  // namespace webrtc
