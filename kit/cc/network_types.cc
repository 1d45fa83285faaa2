/*
 * Filters, orders and counts packet results by whether their receive time is finite. The sort
 * works on the filtered copy, so lost packets, whose time is infinite, do not reach it, and
 * packet_feedbacks stays as it was.
 */
#include "kit/cc/network_types.h"

#include <algorithm>

namespace webrtc {

std::vector<PacketResult> TransportPacketsFeedback::ReceivedWithSendInfo() const {
    std::vector<PacketResult> out;
    for (const PacketResult& result : packet_feedbacks) {
        if (result.IsReceived()) out.push_back(result);
    }
    return out;
}

std::vector<PacketResult> TransportPacketsFeedback::SortedByReceiveTime() const {
    std::vector<PacketResult> out = ReceivedWithSendInfo();
    // Stable, so that packets with equal arrival times keep their order from packet_feedbacks.
    std::stable_sort(out.begin(), out.end(), [](const PacketResult& a, const PacketResult& b) {
        return a.receive_time < b.receive_time;
    });
    return out;
}

size_t TransportPacketsFeedback::LostCount() const {
    return static_cast<size_t>(
        std::count_if(packet_feedbacks.begin(), packet_feedbacks.end(),
                      [](const PacketResult& r) { return !r.IsReceived(); }));
}

}  // namespace webrtc
