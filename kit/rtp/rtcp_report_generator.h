#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"
#include "kit/rtp/rtcp_compound.h"
#include "kit/rtp/rtcp_ntp_time.h"
#include "kit/rtp/rtcp_receive_statistics.h"

namespace webrtc {

// Sends the periodic reports of one local source: an SR while it is sending RTP, an RR
// otherwise, each with report blocks about the streams it receives and an SDES CNAME; and
// measures the round-trip time from the blocks the other side reports about it (RFC 3550 6.4).
// Sans-IO: the caller hands in sent packets, received RTCP and the kit clock, and asks for the
// next deadline and the bytes due at it.
//
//   RtcpReportGenerator reports({.local_ssrc = ssrc, .cname = "cname",
//                                .report_interval = RtcpReportGenerator::kVideoReportInterval,
//                                .receive_statistics = &stats}, now);
//   ... at reports.NextDeadline(): if (auto bytes = reports.OnTimeout(now); !bytes.empty()) send
class RtcpReportGenerator {
public:
    static constexpr TimeDelta kVideoReportInterval = TimeDelta::Seconds(1);
    static constexpr TimeDelta kAudioReportInterval = TimeDelta::Seconds(5);

    struct Config {
        uint32_t local_ssrc = 0;
        std::string cname;
        TimeDelta report_interval = kVideoReportInterval;
        // Of the RTP timestamps this source sends, for the SR's RTP time.
        int clock_rate_hz = 90'000;
        // The streams to report on; none for a send-only source.
        ReceiveStatistics* receive_statistics = nullptr;
        // NTP time as kit time plus this offset; by default from the wall clock.
        std::optional<TimeDelta> ntp_offset;
        // Seeds the interval randomization; by default from the system's randomness.
        std::optional<uint32_t> random_seed;
    };

    RtcpReportGenerator(Config config, Timestamp now);

    // An RTP packet of this source left at `now`; `capture_time` is the instant its RTP
    // timestamp names.
    void OnRtpPacketSent(uint32_t rtp_timestamp, Timestamp capture_time, size_t payload_size,
                         Timestamp now);
    // Received RTCP: sender reports feed the receive statistics' LSR, report blocks about this
    // source give the round-trip time.
    void OnRtcpPacket(const rtcp::Packet& packet, Timestamp now);

    // The latest round-trip time measured, if any.
    std::optional<TimeDelta> rtt() const { return rtt_; }
    Timestamp NextDeadline() const { return next_report_; }
    // At or after the deadline: the report, and the next deadline drawn. Before it: nothing.
    std::vector<uint8_t> OnTimeout(Timestamp now);
    // A report now, whatever the schedule (for example to lead feedback in a compound packet);
    // the schedule is left as it is.
    std::vector<uint8_t> BuildReport(Timestamp now);

private:
    void OnReportBlocks(const std::vector<rtcp::ReportBlock>& blocks, Timestamp now);
    TimeDelta RandomizedInterval(double scale);

    Config config_;
    NtpClock ntp_clock_;
    std::mt19937 random_;
    Timestamp next_report_;
    std::optional<TimeDelta> rtt_;
    // Sender state for the SR.
    uint32_t packets_sent_ = 0;
    uint32_t octets_sent_ = 0;
    uint32_t last_rtp_timestamp_ = 0;
    Timestamp last_capture_time_ = Timestamp::MinusInfinity();
    Timestamp last_sent_time_ = Timestamp::MinusInfinity();
    // The last two scheduled reports: RFC 3550 6.4 sends an SR when data went out since the
    // earlier of them.
    Timestamp last_report_ = Timestamp::MinusInfinity();
    Timestamp report_before_last_ = Timestamp::MinusInfinity();
};

}  // namespace webrtc
