#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "kit/base/timestamp.h"
#include "kit/rtp/rtcp_ntp_time.h"
#include "kit/rtp/rtcp_reports.h"
#include "kit/rtp/rtp_packet_received.h"
#include "kit/rtp/sequence_number_unwrapper.h"

namespace webrtc {

// What a receiver knows about one incoming RTP stream (RFC 3550 A.1, A.3, A.8): the extended
// highest sequence number, packets lost in all and since the last report, interarrival jitter,
// and the last sender report with its arrival time.
class StreamStatistician {
public:
    // A jump further than this ahead, or further back than kMaxMisorder, is not counted unless
    // the next packet follows it: then the source is taken to have restarted.
    static constexpr int64_t kMaxDropout = 3000;
    static constexpr int64_t kMaxMisorder = 100;

    explicit StreamStatistician(uint32_t ssrc) : ssrc_(ssrc) {}

    // `clock_rate_hz` of the payload (0 when unknown: no jitter is measured).
    void OnRtpPacket(uint16_t sequence_number, uint32_t rtp_timestamp, Timestamp arrival_time,
                     int clock_rate_hz);
    void OnSenderReport(NtpTime ntp, Timestamp arrival_time);

    // The report block as of `now`; starts a new interval for the fraction lost. None before
    // the first packet.
    std::optional<rtcp::ReportBlock> CreateReportBlock(Timestamp now);

    uint32_t ssrc() const { return ssrc_; }
    bool has_packets() const { return max_seq_.has_value(); }
    uint32_t extended_highest_sequence_number() const {
        return static_cast<uint32_t>(max_seq_.value_or(0));
    }
    int64_t packets_received() const { return received_; }
    // Expected less received; negative when duplicates outnumber losses.
    int64_t cumulative_lost() const;
    // In RTP timestamp units.
    uint32_t jitter() const { return static_cast<uint32_t>(jitter_q4_ >> 4); }
    Timestamp last_packet_time() const { return last_packet_time_; }
    bool heard_since_last_report() const { return received_ != received_prior_; }

private:
    void Restart(uint16_t sequence_number);
    void UpdateJitter(uint32_t rtp_timestamp, Timestamp arrival_time, int clock_rate_hz);

    uint32_t ssrc_;
    SeqNumUnwrapper unwrapper_;
    std::optional<int64_t> base_seq_;
    std::optional<int64_t> max_seq_;
    // The sequence number that would confirm a restart after a large jump.
    std::optional<uint16_t> bad_seq_;
    int64_t received_ = 0;
    int64_t received_prior_ = 0;
    int64_t expected_prior_ = 0;
    // Jitter in RTP units times 16, as RFC 3550 A.8 keeps it to avoid rounding drift.
    uint64_t jitter_q4_ = 0;
    std::optional<uint32_t> last_transit_;
    std::optional<uint32_t> last_jitter_timestamp_;
    Timestamp last_packet_time_ = Timestamp::MinusInfinity();
    uint32_t last_sr_compact_ = 0;
    Timestamp last_sr_arrival_ = Timestamp::MinusInfinity();
};

// Statistics of every incoming stream, by SSRC, and the report blocks about them.
class ReceiveStatistics {
public:
    // Beyond this many streams the one heard from least recently is forgotten, so that a peer
    // spraying SSRCs cannot grow the table without bound.
    static constexpr size_t kMaxStreams = 256;

    // Counts a parsed packet at its arrival time; the clock rate is the packet's payload type
    // frequency, or the one set for its SSRC.
    void OnRtpPacket(const RtpPacketReceived& packet);
    void SetClockRate(uint32_t ssrc, int clock_rate_hz);
    // LSR and DLSR for the stream of the report's sender.
    void OnSenderReport(uint32_t ssrc, NtpTime ntp, Timestamp arrival_time);

    // A block for each stream heard since the last report, at most `max_blocks`.
    std::vector<rtcp::ReportBlock> CreateReportBlocks(
        Timestamp now, size_t max_blocks = rtcp::ReportBlockList::kMaxNumberOfReportBlocks);

    // Null for an SSRC never heard.
    const StreamStatistician* GetStatistician(uint32_t ssrc) const;

private:
    struct Stream {
        explicit Stream(uint32_t ssrc) : statistician(ssrc) {}
        StreamStatistician statistician;
        int clock_rate_hz = 0;
    };
    Stream& GetOrCreate(uint32_t ssrc);

    std::map<uint32_t, Stream> streams_;
};

}  // namespace webrtc
