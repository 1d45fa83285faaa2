// The pacer: packets wait in queues by priority (audio, then retransmissions, then video) and
// leave at the pacing rate, a leaky bucket that lets at most a few milliseconds' worth out at
// once. Audio does not wait for the budget, so that it never queues behind a key frame; it is
// still counted. When the queue would keep its oldest packet waiting longer than a bound at the
// pacing rate, the rate is raised so that it leaves in time. Sans-IO: the caller asks when
// the next packet is due and calls ProcessPackets then.
//
//   pacer.SetPacingRate(target * 2.5);
//   pacer.EnqueuePacket({.packet = std::move(p), .type = RtpPacketMediaType::kVideo}, now);
//   ... at pacer.NextSendTime(now): pacer.ProcessPackets(now, [&](auto&& q) { send(q); });
#ifndef KIT_CC_PACING_CONTROLLER_H_
#define KIT_CC_PACING_CONTROLLER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

#include "kit/base/data_rate.h"
#include "kit/base/time_delta.h"
#include "kit/base/timestamp.h"
#include "kit/rtp/rtp_packet_to_send.h"

namespace webrtc {

// What a packet carries, highest pacing priority first.
enum class RtpPacketMediaType { kAudio = 0, kRetransmission = 1, kVideo = 2 };

class PacingController {
public:
    struct Config {
        // The bucket's depth: after an idle spell this much (plus one packet) may go at once.
        TimeDelta max_burst = TimeDelta::Millis(5);
        // No packet should wait longer than this; the rate is raised to drain the queue in it.
        TimeDelta max_queue_time = TimeDelta::Seconds(2);
        // Beyond this the oldest packet of the lowest priority is dropped.
        size_t max_queued_packets = 10'000;
    };

    struct QueuedPacket {
        std::unique_ptr<RtpPacketToSend> packet;
        RtpPacketMediaType type = RtpPacketMediaType::kVideo;
        // Whose packet it is, so that a stream's packets can be dropped when it goes.
        int64_t owner = 0;
        Timestamp enqueue_time = Timestamp::MinusInfinity();
    };

    struct Stats {
        uint64_t packets_sent = 0;
        uint64_t packets_dropped = 0;
    };

    PacingController() : PacingController(Config{}) {}
    explicit PacingController(const Config& config);

    void SetPacingRate(DataRate rate) { pacing_rate_ = rate; }
    DataRate pacing_rate() const { return pacing_rate_; }
    // While paused nothing leaves; packets keep queueing (within the bound).
    void Pause() { paused_ = true; }
    void Resume() { paused_ = false; }
    bool paused() const { return paused_; }

    // Queued packets are sent in order within their priority. The enqueue time is `now`.
    void EnqueuePacket(QueuedPacket packet, Timestamp now);
    // Drops every packet of `owner`.
    void RemovePacketsOf(int64_t owner);

    // When ProcessPackets has something to send: `now` or later, plus infinity for never.
    Timestamp NextSendTime(Timestamp now) const;
    // Hands every packet due at `now` to `send`, highest priority first.
    void ProcessPackets(Timestamp now, const std::function<void(QueuedPacket&&)>& send);

    size_t QueuedPackets() const;
    DataSize QueuedBytes() const { return queued_bytes_; }
    // How long the oldest queued packet has waited.
    TimeDelta OldestQueueTime(Timestamp now) const;
    // How long the queue takes to drain at the pacing rate.
    TimeDelta ExpectedQueueTime() const { return queued_bytes_ / pacing_rate_; }
    const Stats& stats() const { return stats_; }

private:
    static constexpr size_t kPriorities = 3;

    DataRate EffectiveRate(Timestamp now) const;
    DataSize DebtAt(Timestamp now) const;
    DataSize BurstAllowance(Timestamp now) const { return EffectiveRate(now) * config_.max_burst; }
    bool CanSend(DataSize debt, Timestamp now) const;
    // The highest priority queue with a packet; kPriorities when all are empty.
    size_t NextQueue() const;
    void DropOne();

    const Config config_;
    DataRate pacing_rate_ = DataRate::KilobitsPerSec(300);
    bool paused_ = false;
    std::array<std::deque<QueuedPacket>, kPriorities> queues_;
    DataSize queued_bytes_;
    // Bytes sent beyond what the rate has drained, as of last_update_.
    DataSize debt_;
    Timestamp last_update_ = Timestamp::MinusInfinity();
    Stats stats_;
};

}  // namespace webrtc

#endif  // KIT_CC_PACING_CONTROLLER_H_
