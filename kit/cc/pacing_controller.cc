/*
 * Paces queued packets by a byte debt that sending raises and time drains. EnqueuePacket fills one
 * queue per priority, NextSendTime predicts when something may leave, and ProcessPackets settles
 * the debt and sends. Both judge by DebtAt and CanSend, so a caller who wakes at the predicted
 * time finds a packet due. queued_bytes_ must match the queues' contents at every change, because
 * the effective rate is worked out from it.
 */
#include "kit/cc/pacing_controller.h"

#include <algorithm>

#include "kit/base/logging.h"

namespace webrtc {
namespace {

// However late the queue, its rate is set to drain it over at least this long.
constexpr TimeDelta kMinDrainTime = TimeDelta::Millis(10);

DataSize SizeOf(const PacingController::QueuedPacket& packet) {
    return DataSize::Bytes(static_cast<int64_t>(packet.packet->size()));
}

}  // namespace

PacingController::PacingController(const Config& config) : config_(config) {}

size_t PacingController::QueuedPackets() const {
    size_t count = 0;
    for (const auto& queue : queues_) count += queue.size();
    return count;
}

size_t PacingController::NextQueue() const {
    for (size_t i = 0; i < kPriorities; ++i) {
        if (!queues_[i].empty()) return i;
    }
    return kPriorities;
}

void PacingController::EnqueuePacket(QueuedPacket packet, Timestamp now) {
    if (packet.packet == nullptr) return;
    packet.enqueue_time = now;
    // The size is read before the move below takes the packet away.
    queued_bytes_ += SizeOf(packet);
    queues_[static_cast<size_t>(packet.type)].push_back(std::move(packet));
    while (QueuedPackets() > config_.max_queued_packets) DropOne();
}

void PacingController::DropOne() {
    // Counts down from the lowest priority, so audio is dropped only when the other queues are
    // empty. The packet just queued can itself be the one that goes.
    for (size_t i = kPriorities; i-- > 0;) {
        if (queues_[i].empty()) continue;
        queued_bytes_ -= SizeOf(queues_[i].front());
        queues_[i].pop_front();
        ++stats_.packets_dropped;
        if (stats_.packets_dropped == 1 || stats_.packets_dropped % 1000 == 0) {
            RTC_LOG(LS_WARNING) << "Pacer queue full: dropped " << stats_.packets_dropped
                                << " packets so far";
        }
        return;
    }
}

void PacingController::RemovePacketsOf(int64_t owner) {
    for (auto& queue : queues_) {
        std::erase_if(queue, [&](const QueuedPacket& packet) {
            if (packet.owner != owner) return false;
            // erase_if calls the predicate once per element, so each removed packet is subtracted
            // once.
            queued_bytes_ -= SizeOf(packet);
            return true;
        });
    }
}

DataRate PacingController::EffectiveRate(Timestamp now) const {
    if (queued_bytes_.IsZero()) return pacing_rate_;
    // The rate that sends the queue before its oldest packet has waited the bound, if higher.
    const TimeDelta left = std::max(config_.max_queue_time - OldestQueueTime(now), kMinDrainTime);
    // With a 2 s bound, an oldest packet that has waited 1.5 s leaves 500 ms; 250,000 queued bytes
    // then need 4 Mbps.
    return std::max(pacing_rate_, queued_bytes_ / left);
}

DataSize PacingController::DebtAt(Timestamp now) const {
    if (!last_update_.IsFinite() || now <= last_update_) return debt_;
    const DataSize drained = EffectiveRate(now) * (now - last_update_);
    return std::max(debt_ - drained, DataSize::Zero());
}

bool PacingController::CanSend(DataSize debt, Timestamp now) const {
    // The debt is checked before the packet's size is added, so a send may overshoot the allowance
    // by one packet. Zero debt passes even when the allowance is zero.
    return debt.IsZero() || debt < BurstAllowance(now);
}

Timestamp PacingController::NextSendTime(Timestamp now) const {
    const size_t next = NextQueue();
    if (paused_ || next == kPriorities) return Timestamp::PlusInfinity();
    if (next == static_cast<size_t>(RtpPacketMediaType::kAudio)) return now;
    const DataSize debt = DebtAt(now);
    if (CanSend(debt, now)) return now;
    const DataRate rate = EffectiveRate(now);
    if (rate.IsZero()) return Timestamp::PlusInfinity();
    // Rounded up, so that by then the debt is below the allowance (or gone).
    const DataSize allowance = BurstAllowance(now);
    // At 1 Mbps the 5 ms allowance is 625 bytes; a debt of 3000 must drain 2376 bytes, which takes
    // 19,008 us.
    const DataSize to_drain = allowance.IsZero() ? debt : debt - allowance + DataSize::Bytes(1);
    const int64_t wait_us = (to_drain.bits() * 1'000'000 + rate.bps() - 1) / rate.bps();
    return now + TimeDelta::Micros(std::max<int64_t>(wait_us, 1));
}

void PacingController::ProcessPackets(Timestamp now,
                                      const std::function<void(QueuedPacket&&)>& send) {
    // The debt is settled before last_update_ moves, since DebtAt drains from that time. This also
    // happens while paused, so a pause still pays off debt.
    debt_ = DebtAt(now);
    last_update_ = std::max(last_update_, now);
    if (paused_) return;
    while (true) {
        const size_t next = NextQueue();
        if (next == kPriorities) break;
        if (next != static_cast<size_t>(RtpPacketMediaType::kAudio) && !CanSend(debt_, now)) break;
        // The packet leaves the queue and the counts before send runs, so the callback sees a
        // consistent pacer.
        QueuedPacket packet = std::move(queues_[next].front());
        queues_[next].pop_front();
        const DataSize size = SizeOf(packet);
        queued_bytes_ -= size;
        debt_ += size;
        ++stats_.packets_sent;
        send(std::move(packet));
    }
}

TimeDelta PacingController::OldestQueueTime(Timestamp now) const {
    Timestamp oldest = Timestamp::PlusInfinity();
    for (const auto& queue : queues_) {
        // Packets join at the back, so the front is a queue's oldest as long as callers' times do
        // not run backwards.
        if (!queue.empty()) oldest = std::min(oldest, queue.front().enqueue_time);
    }
    return oldest.IsFinite() ? now - oldest : TimeDelta::Zero();
}

}  // namespace webrtc
