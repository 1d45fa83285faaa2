#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"
#include "kit/rtp/rtp_packet_received.h"
#include "kit/rtp/sequence_number_unwrapper.h"

namespace webrtc {

// The receive side of transport-wide congestion control: records when each packet carrying a
// transport-wide sequence number arrived and reports them in transport feedback packets, every
// interval and as soon as a number of packets is waiting. Sans-IO: packets and the kit clock in,
// RTCP packets (each one alone, as reduced-size RTCP allows) and the next deadline out.
//
//   TransportFeedbackGenerator feedback({.sender_ssrc = ssrc});
//   feedback.OnRtpPacket(packet);                       // for every received RTP packet
//   ... at feedback.NextDeadline(): for (auto& rtcp : feedback.OnTimeout(now)) send(rtcp);
class TransportFeedbackGenerator {
public:
    struct Config {
        uint32_t sender_ssrc = 0;
        TimeDelta interval = TimeDelta::Millis(100);
        // Feedback is due once this many packets wait; 0 leaves it to the interval alone.
        size_t packets_per_feedback = 0;
        // No feedback packet grows larger than this.
        size_t max_packet_size = 1200;
    };
    // Arrivals kept for packets that arrive after they were reported lost.
    static constexpr int64_t kReorderHistory = 256;
    // Losses reported ahead of a received packet, at most; a longer gap is left out.
    static constexpr int64_t kMaxLossRun = 1 << 14;
    // Arrivals waiting to be reported, at most; beyond it the oldest are dropped.
    static constexpr size_t kMaxPendingPackets = 1u << 15;

    explicit TransportFeedbackGenerator(Config config) : config_(config) {}

    // Reads the transport-wide sequence number through the packet's extension map; packets
    // without one are not reported.
    void OnRtpPacket(const RtpPacketReceived& packet);
    void OnReceivedPacket(uint16_t transport_sequence_number, uint32_t media_ssrc,
                          Timestamp arrival_time);

    // Plus infinity while nothing waits to be reported.
    Timestamp NextDeadline() const;
    // At or after the deadline: the feedback packets for everything waiting.
    std::vector<std::vector<uint8_t>> OnTimeout(Timestamp now);

private:
    std::vector<std::vector<uint8_t>> BuildFeedback();
    void Forget();

    Config config_;
    SeqNumUnwrapper unwrapper_;
    // Arrival times by unwrapped sequence number, from kReorderHistory before the next
    // sequence number to report.
    std::map<int64_t, Timestamp> arrivals_;
    std::optional<int64_t> next_to_report_;
    uint32_t media_ssrc_ = 0;
    uint8_t feedback_count_ = 0;
    size_t waiting_ = 0;
    Timestamp last_feedback_ = Timestamp::MinusInfinity();
    Timestamp first_waiting_arrival_ = Timestamp::PlusInfinity();
};

}  // namespace webrtc
