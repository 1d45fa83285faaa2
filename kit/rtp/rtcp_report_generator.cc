/*
 * Decides when a local source reports and what the report holds. OnRtpPacketSent and OnRtcpPacket
 * record state as traffic passes; OnTimeout checks the deadline, has BuildReport assemble the
 * bytes, then shifts the report history and draws the next deadline. The receive statistics are
 * borrowed through a raw pointer, so they must outlive this object when set.
 */
#include "kit/rtp/rtcp_report_generator.h"

#include "kit/base/random.h"

namespace webrtc {

// The initializers read config_, not the moved-from parameter, so config_ has to stay declared
// ahead of ntp_clock_ and random_.
RtcpReportGenerator::RtcpReportGenerator(Config config, Timestamp now)
    : config_(std::move(config)),
      ntp_clock_(config_.ntp_offset ? NtpClock(*config_.ntp_offset) : NtpClock()),
      random_(config_.random_seed.value_or(CreateRandomId())) {
    // RFC 3550 6.2: the first report goes out after half an interval.
    next_report_ = now + RandomizedInterval(0.5);
}

TimeDelta RtcpReportGenerator::RandomizedInterval(double scale) {
    // Uniform in [0.5, 1.5] of the interval, so that participants started together drift apart.
    std::uniform_real_distribution<double> spread(0.5, 1.5);
    // A one-second interval at scale 1 gives 0.5 to 1.5 s; at scale 0.5, 0.25 to 0.75 s.
    return TimeDelta::Micros(static_cast<int64_t>(
        static_cast<double>(config_.report_interval.us()) * scale * spread(random_)));
}

void RtcpReportGenerator::OnRtpPacketSent(uint32_t rtp_timestamp, Timestamp capture_time,
                                          size_t payload_size, Timestamp now) {
    ++packets_sent_;
    octets_sent_ += static_cast<uint32_t>(payload_size);
    last_rtp_timestamp_ = rtp_timestamp;
    last_capture_time_ = capture_time;
    last_sent_time_ = now;
}

void RtcpReportGenerator::OnRtcpPacket(const rtcp::Packet& packet, Timestamp now) {
    if (const auto* sr = std::get_if<rtcp::SenderReport>(&packet)) {
        if (config_.receive_statistics) {
            config_.receive_statistics->OnSenderReport(sr->sender_ssrc(), sr->ntp(), now);
        }
        OnReportBlocks(sr->report_blocks(), now);
    } else if (const auto* rr = std::get_if<rtcp::ReceiverReport>(&packet)) {
        OnReportBlocks(rr->report_blocks(), now);
    }
}

void RtcpReportGenerator::OnReportBlocks(const std::vector<rtcp::ReportBlock>& blocks,
                                         Timestamp now) {
    for (const auto& block : blocks) {
        // Without an SR of ours to echo, LSR is zero and says nothing about the path.
        if (block.source_ssrc() != config_.local_ssrc || block.last_sr() == 0) continue;
        // RFC 3550 6.4.1: arrival less LSR less DLSR, in compact NTP, wrapping.
        const uint32_t arrival = ntp_clock_.ToNtp(now).Compact();
        // Compact NTP counts 1/65536 s: arrival 0xA8000, LSR 0xA0000 and DLSR 0x4000 leave 0x4000,
        // or 0.25 s. If several blocks match, the last one stands.
        const uint32_t rtt = arrival - block.last_sr() - block.delay_since_last_sr();
        // A peer whose DLSR overshoots (rounding, a slow clock) gives a "negative" time.
        rtt_ = (rtt & 0x80000000u) ? TimeDelta::Zero() : CompactNtpToTimeDelta(rtt);
    }
}

std::vector<uint8_t> RtcpReportGenerator::OnTimeout(Timestamp now) {
    if (now < next_report_) return {};
    // Built before the history shifts, because BuildReport compares against report_before_last_ as
    // the previous timeout left it.
    std::vector<uint8_t> report = BuildReport(now);
    report_before_last_ = last_report_;
    last_report_ = now;
    next_report_ = now + RandomizedInterval(1.0);
    return report;
}

std::vector<uint8_t> RtcpReportGenerator::BuildReport(Timestamp now) {
    std::vector<rtcp::ReportBlock> blocks;
    // This closes the streams' loss intervals, so an unscheduled report also shortens what the
    // next scheduled one covers.
    if (config_.receive_statistics) blocks = config_.receive_statistics->CreateReportBlocks(now);
    // With reports at 1, 2 and 3 s, a packet sent at 1.2 s still makes the one at 3 s an SR, but
    // not one at 4 s. The finite check is needed because both times start at minus infinity and
    // would compare as equal.
    const bool sending = last_sent_time_.IsFinite() && last_sent_time_ >= report_before_last_;
    rtcp::CompoundPacket compound;
    if (sending) {
        rtcp::SenderReport sr;
        sr.SetSenderSsrc(config_.local_ssrc);
        sr.SetNtp(ntp_clock_.ToNtp(now));
        const int64_t elapsed_us = (now - last_capture_time_).us();
        // The RTP time must name the same instant as the NTP time, so it is carried forward from
        // the last capture: 20 ms at 90 kHz adds 1800.
        sr.SetRtpTimestamp(last_rtp_timestamp_ +
                           static_cast<uint32_t>(elapsed_us * config_.clock_rate_hz / 1'000'000));
        sr.SetPacketCount(packets_sent_);
        sr.SetOctetCount(octets_sent_);
        sr.SetReportBlocks(std::move(blocks));
        compound.Append(sr);
    } else {
        rtcp::ReceiverReport rr;
        rr.SetSenderSsrc(config_.local_ssrc);
        rr.SetReportBlocks(std::move(blocks));
        compound.Append(rr);
    }
    if (!config_.cname.empty()) {
        rtcp::Sdes sdes;
        sdes.AddCName(config_.local_ssrc, config_.cname);
        compound.Append(sdes);
    }
    return compound.Release();
}

}  // namespace webrtc
