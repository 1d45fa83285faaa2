// Arbitrary bytes as the peer's RTCP: every transport feedback packet in them goes to an
// adapter that has sent a run of packets, and the results must name only packets it sent, each
// received at most once.
#include <cstddef>
#include <cstdint>
#include <set>
#include <span>

#include "kit/base/checks.h"
#include "kit/cc/send_side_congestion_controller.h"
#include "kit/cc/transport_feedback_adapter.h"
#include "kit/rtp/rtcp_compound.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace webrtc;
    if (size < 2) return 0;
    TransportFeedbackAdapter adapter;
    SendSideCongestionController controller({}, Timestamp::Seconds(1));
    // The first two bytes place the run of sent numbers, so wraps get exercised.
    const int64_t first = 65000 + (data[0] << 8 | data[1]);
    const int64_t count = 1000;
    Timestamp now = Timestamp::Seconds(1);
    for (int64_t n = first; n < first + count; ++n) {
        adapter.AddPacket({.sequence_number = n, .send_time = now, .size = DataSize::Bytes(1000)});
        now += TimeDelta::Micros(500);
    }
    std::set<int64_t> received;
    rtcp::ParseCompoundPacket(
        std::span<const uint8_t>(data + 2, size - 2), [&](const rtcp::Packet& p) {
            const auto* feedback = std::get_if<rtcp::TransportFeedback>(&p);
            if (feedback == nullptr) return;
            now += TimeDelta::Millis(50);
            const auto results = adapter.ProcessTransportFeedback(*feedback, now);
            if (!results) return;
            for (const PacketResult& r : results->packet_feedbacks) {
                RTC_CHECK(r.sent_packet.sequence_number >= first &&
                          r.sent_packet.sequence_number < first + count);
                if (r.IsReceived())
                    RTC_CHECK(received.insert(r.sent_packet.sequence_number).second);
            }
            controller.OnTransportPacketsFeedback(*results);
            RTC_CHECK(controller.target().target_rate >=
                      SendSideCongestionController::kMinimumBitrate);
        });
    RTC_CHECK(adapter.outstanding_data() >= DataSize::Zero());
    return 0;
}
