/*
 * Tracks sequence numbers, loss and jitter for each incoming SSRC and turns them into report
 * blocks. ReceiveStatistics finds or creates the stream for a packet and passes it to that
 * stream's StreamStatistician, which decides whether the packet counts. Making a block also closes
 * the stream's loss interval, so reading a report changes state and a second call covers just what
 * came after the first. Sender reports add the two values that let the other side work out a
 * round-trip time.
 */
#include "kit/rtp/rtcp_receive_statistics.h"

#include <algorithm>
#include <cstdlib>

namespace webrtc {

// Makes this packet the first one expected. The prior counts go to zero with the totals, or the
// next interval would be measured against the old numbering. Jitter keeps its value, but its next
// sample needs a fresh transit time to compare with.
void StreamStatistician::Restart(uint16_t sequence_number) {
    unwrapper_.Reset();
    base_seq_ = max_seq_ = unwrapper_.Unwrap(sequence_number);
    bad_seq_.reset();
    received_ = received_prior_ = expected_prior_ = 0;
    last_transit_.reset();
    last_jitter_timestamp_.reset();
}

void StreamStatistician::OnRtpPacket(uint16_t sequence_number, uint32_t rtp_timestamp,
                                     Timestamp arrival_time, int clock_rate_hz) {
    if (!max_seq_) {
        Restart(sequence_number);
    } else {
        // Peeking leaves the unwrapper where it was, so a stray number that ends up rejected
        // cannot shift later unwrapping.
        const int64_t unwrapped = unwrapper_.PeekUnwrap(sequence_number);
        const int64_t delta = unwrapped - *max_seq_;
        if (delta > 0 && delta < kMaxDropout) {
            unwrapper_.Unwrap(sequence_number);
            max_seq_ = unwrapped;
            bad_seq_.reset();
        } else if (delta <= 0 && delta > -kMaxMisorder) {
            // A duplicate or a late packet: counted as received, so losses can go negative.
            ++received_;
            last_packet_time_ = arrival_time;
            return;
        } else if (bad_seq_ && *bad_seq_ == sequence_number) {
            Restart(sequence_number);
        } else {
            // After a highest number of 100, a packet numbered 5000 is dropped here and 5001 is
            // remembered; if 5001 comes next, the stream restarts from it, and 5000 stays
            // uncounted.
            bad_seq_ = static_cast<uint16_t>(sequence_number + 1);
            return;
        }
    }
    ++received_;
    last_packet_time_ = arrival_time;
    UpdateJitter(rtp_timestamp, arrival_time, clock_rate_hz);
}

void StreamStatistician::UpdateJitter(uint32_t rtp_timestamp, Timestamp arrival_time,
                                      int clock_rate_hz) {
    if (clock_rate_hz <= 0) return;
    // Packets of one frame share a timestamp and leave as the sender paces them; only the
    // first of each says something about the network.
    if (last_jitter_timestamp_ == rtp_timestamp) return;
    last_jitter_timestamp_ = rtp_timestamp;
    const auto arrival = static_cast<uint32_t>(arrival_time.us() * clock_rate_hz / 1'000'000);
    // The two clocks need no common origin, since just the change in transit is used; unsigned
    // wrap cancels out in the signed 32-bit difference below.
    const uint32_t transit = arrival - rtp_timestamp;
    if (last_transit_) {
        const int64_t d = std::abs(static_cast<int64_t>(static_cast<int32_t>(transit - *last_transit_)));
        const auto q4 = static_cast<int64_t>(jitter_q4_);
        // Moves the jitter a sixteenth of the way towards d, with 8 added for rounding: q4 = 160
        // (jitter 10) and d = 26 give 160 + 26 - 10 = 176, jitter 11.
        jitter_q4_ = static_cast<uint64_t>(std::max<int64_t>(0, q4 + d - ((q4 + 8) >> 4)));
    }
    last_transit_ = transit;
}

void StreamStatistician::OnSenderReport(NtpTime ntp, Timestamp arrival_time) {
    last_sr_compact_ = ntp.Compact();
    last_sr_arrival_ = arrival_time;
}

int64_t StreamStatistician::cumulative_lost() const {
    if (!max_seq_) return 0;
    return (*max_seq_ - *base_seq_ + 1) - received_;
}

std::optional<rtcp::ReportBlock> StreamStatistician::CreateReportBlock(Timestamp now) {
    if (!max_seq_) return std::nullopt;
    const int64_t expected = *max_seq_ - *base_seq_ + 1;
    const int64_t expected_interval = expected - expected_prior_;
    const int64_t received_interval = received_ - received_prior_;
    const int64_t lost_interval = expected_interval - received_interval;
    expected_prior_ = expected;
    received_prior_ = received_;

    rtcp::ReportBlock block;
    block.SetMediaSsrc(ssrc_);
    // The fraction is in 256ths: 10 lost of 100 expected gives 2560 / 100 = 25. Duplicates can
    // make the interval's loss negative, which is reported as zero. The cap matters because 256
    // would become 0 in the cast.
    if (expected_interval > 0 && lost_interval > 0) {
        block.SetFractionLost(static_cast<uint8_t>(
            std::min<int64_t>(255, (lost_interval << 8) / expected_interval)));
    }
    block.SetCumulativeLost(static_cast<int32_t>(std::clamp<int64_t>(
        cumulative_lost(), rtcp::ReportBlock::kMinCumulativeLost,
        rtcp::ReportBlock::kMaxCumulativeLost)));
    block.SetExtHighestSeqNum(extended_highest_sequence_number());
    block.SetJitter(jitter());
    // With no sender report so far, both fields stay zero, which tells the peer that there is
    // nothing to time.
    if (last_sr_arrival_.IsFinite()) {
        block.SetLastSr(last_sr_compact_);
        block.SetDelayLastSr(TimeDeltaToCompactNtp(now - last_sr_arrival_));
    }
    return block;
}

ReceiveStatistics::Stream& ReceiveStatistics::GetOrCreate(uint32_t ssrc) {
    auto it = streams_.find(ssrc);
    if (it != streams_.end()) return it->second;
    if (streams_.size() >= kMaxStreams) {
        // A stream that has only had its clock rate set still has a last packet time of minus
        // infinity, so it is evicted before those that counted a packet. Its clock rate is lost
        // with it.
        auto oldest = std::min_element(streams_.begin(), streams_.end(), [](const auto& a, const auto& b) {
            return a.second.statistician.last_packet_time() <
                   b.second.statistician.last_packet_time();
        });
        streams_.erase(oldest);
    }
    return streams_.try_emplace(ssrc, ssrc).first->second;
}

void ReceiveStatistics::OnRtpPacket(const RtpPacketReceived& packet) {
    Stream& stream = GetOrCreate(packet.Ssrc());
    const int clock_rate = packet.payload_type_frequency() > 0 ? packet.payload_type_frequency()
                                                               : stream.clock_rate_hz;
    stream.statistician.OnRtpPacket(packet.SequenceNumber(), packet.Timestamp(),
                                    packet.arrival_time(), clock_rate);
}

void ReceiveStatistics::SetClockRate(uint32_t ssrc, int clock_rate_hz) {
    GetOrCreate(ssrc).clock_rate_hz = clock_rate_hz;
}

void ReceiveStatistics::OnSenderReport(uint32_t ssrc, NtpTime ntp, Timestamp arrival_time) {
    // A report from a sender we have never heard RTP from makes no block; do not track it.
    auto it = streams_.find(ssrc);
    if (it != streams_.end()) it->second.statistician.OnSenderReport(ntp, arrival_time);
}

std::vector<rtcp::ReportBlock> ReceiveStatistics::CreateReportBlocks(Timestamp now,
                                                                     size_t max_blocks) {
    std::vector<rtcp::ReportBlock> blocks;
    for (auto& [ssrc, stream] : streams_) {
        // Leaving before CreateReportBlock is called keeps the intervals of the remaining streams
        // open, so their losses go into a later block.
        if (blocks.size() >= max_blocks) break;
        if (!stream.statistician.heard_since_last_report()) continue;
        if (auto block = stream.statistician.CreateReportBlock(now)) blocks.push_back(*block);
    }
    return blocks;
}

const StreamStatistician* ReceiveStatistics::GetStatistician(uint32_t ssrc) const {
    auto it = streams_.find(ssrc);
    return it == streams_.end() || !it->second.statistician.has_packets()
               ? nullptr
               : &it->second.statistician;
}

}  // namespace webrtc
