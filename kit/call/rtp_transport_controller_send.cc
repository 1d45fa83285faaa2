/*
 * Outgoing packets enter through a StreamSender, move to the worker queue if needed, wait in the
 * pacer tagged with their stream's id, and come out in SendPacket, which records them for feedback
 * and hands them to the transport registered under that id. Network notices travel the other way:
 * they update the congestion controller, and UpdateTarget carries the resulting rate to the pacer
 * and the observer. Both paths end in ProcessPackets, which sends what is due and arms a wakeup
 * for the rest. Because streams are looked up by id, one can disappear while its packets are still
 * on their way.
 */
#include "kit/call/rtp_transport_controller_send.h"

#include <utility>

#include "kit/base/checks.h"

namespace webrtc {

RtpTransportControllerSend::StreamSender::StreamSender(RtpTransportControllerSend* controller,
                                                       int64_t id, RtpPacketMediaType media)
    : controller_(controller), id_(id), media_(media), safety_(controller->safety_.flag()) {}

// Calls back through a raw pointer, so a sender has to be destroyed before its controller.
RtpTransportControllerSend::StreamSender::~StreamSender() {
    controller_->RemoveSender(id_);
}

void RtpTransportControllerSend::StreamSender::EnqueuePackets(std::vector<Packet> packets) {
    if (controller_->worker_->IsCurrent()) {
        controller_->Enqueue(id_, media_, std::move(packets));
        return;
    }
    // The task carries the id and media type instead of `this`, since the sender may be destroyed
    // before it runs. The flag belongs to the controller, so the task does nothing once the
    // controller is gone.
    controller_->worker_->PostTask(
        SafeTask(safety_, [controller = controller_, id = id_, media = media_,
                           packets = std::move(packets)]() mutable {
            controller->Enqueue(id, media, std::move(packets));
        }));
}

RtpTransportControllerSend::RtpTransportControllerSend(Clock& clock, TaskQueueBase* worker,
                                                       const Config& config)
    : clock_(clock),
      worker_(worker),
      pacing_factor_(config.pacing_factor),
      bitrate_config_(config.bitrate_config),
      controller_(config.bitrate_config, clock.CurrentTime()),
      pacer_(config.pacer) {
    RTC_CHECK(worker_ != nullptr);
    // Gives the pacer a rate before the first packet: a 300 kbps target with a factor of 2.5 paces
    // at 750 kbps.
    pacer_.SetPacingRate(controller_.target().target_rate * pacing_factor_);
    worker_->PostDelayedTask(SafeTask(safety_.flag(), [this] { OnProcessTimer(); }),
                             kProcessInterval);
}

RtpTransportControllerSend::~RtpTransportControllerSend() = default;

std::unique_ptr<RtpTransportControllerSend::StreamSender>
RtpTransportControllerSend::CreatePacketSender(Transport* transport, RtpPacketMediaType media) {
    RTC_CHECK(transport != nullptr);
    // Ids count up and are not reused, so a late packet of a removed stream cannot be taken for
    // one of a newer stream, even on the same transport.
    const int64_t id = next_sender_id_++;
    senders_.emplace(id, transport);
    return std::unique_ptr<StreamSender>(new StreamSender(this, id, media));
}

void RtpTransportControllerSend::RemoveSender(int64_t owner) {
    senders_.erase(owner);
    // Otherwise these packets would stay in the pacer's queue until released, just for SendPacket
    // to find no sender.
    pacer_.RemovePacketsOf(owner);
}

void RtpTransportControllerSend::Enqueue(int64_t owner, RtpPacketMediaType media,
                                         std::vector<RtpPacketSender::Packet> packets) {
    // The stream may have gone while its packets were on the way here.
    if (!senders_.contains(owner)) return;
    const Timestamp now = clock_.CurrentTime();
    for (auto& packet : packets) {
        // The flag on the packet overrides the stream's media type. A resent packet of an audio
        // stream is therefore paced as a retransmission, and SendPacket does not mark it as audio.
        const RtpPacketMediaType type =
            packet.retransmission ? RtpPacketMediaType::kRetransmission : media;
        pacer_.EnqueuePacket({.packet = std::move(packet.packet), .type = type, .owner = owner},
                             now);
    }
    ProcessPackets();
}

void RtpTransportControllerSend::ProcessPackets() {
    const Timestamp now = clock_.CurrentTime();
    pacer_.ProcessPackets(
        now, [this](PacingController::QueuedPacket&& queued) { SendPacket(std::move(queued)); });
    const Timestamp next = pacer_.NextSendTime(now);
    // A wakeup at or before `next` is enough, since it computes the next time afresh. With one
    // pending for 105 ms, a `next` of 110 ms posts nothing, while 102 ms posts a second task and
    // leaves the first in place.
    if (!next.IsFinite() || pacer_wakeup_ <= next) return;
    pacer_wakeup_ = next;
    worker_->PostDelayedHighPrecisionTask(SafeTask(safety_.flag(),
                                                   [this, next] {
                                                       // Cleared before ProcessPackets, or the old mark
                                                       // would keep it from arming the next wakeup. A task
                                                       // that an earlier wakeup has overtaken finds another
                                                       // time here and leaves the newer mark alone.
                                                       if (pacer_wakeup_ == next) {
                                                           pacer_wakeup_ =
                                                               Timestamp::PlusInfinity();
                                                       }
                                                       ProcessPackets();
                                                   }),
                                          next - now);
}

void RtpTransportControllerSend::SendPacket(PacingController::QueuedPacket&& queued) {
    auto sender = senders_.find(queued.owner);
    if (sender == senders_.end()) return;
    RtpPacketToSend& packet = *queued.packet;
    const Timestamp now = clock_.CurrentTime();
    // The allocator is shared by all streams and used after pacing, so numbers drawn from it
    // follow the order in which packets leave, not the order in which they were queued.
    const RtpPacketOptions options = PrepareForSending(
        packet, &sequence_numbers_, now, queued.type == RtpPacketMediaType::kRetransmission);
    // Recorded before it goes, so that a sent-packet notice from inside SendRtp finds it. A
    // packet the transport refuses counts as lost, as the peer's feedback will say.
    if (options.packet_id >= 0) {
        feedback_adapter_.AddPacket({.sequence_number = options.packet_id,
                                     .send_time = now,
                                     .size = DataSize::Bytes(static_cast<int64_t>(packet.size())),
                                     .audio = queued.type == RtpPacketMediaType::kAudio});
    }
    sender->second->SendRtp(packet.data(), options);
}

void RtpTransportControllerSend::SetSdpBitrateParameters(const BitrateConstraints& constraints) {
    bitrate_config_ = constraints;
    controller_.SetConstraints(constraints, clock_.CurrentTime());
    UpdateTarget();
}

void RtpTransportControllerSend::OnNetworkAvailability(bool available) {
    // A repeated notice changes nothing, so the pacer is paused or resumed just on a real change.
    if (available == network_available_) return;
    network_available_ = available;
    if (available) {
        pacer_.Resume();
    } else {
        // Has to come before UpdateTarget, which ends in ProcessPackets and would otherwise still
        // try to send.
        pacer_.Pause();
    }
    UpdateTarget();
}

void RtpTransportControllerSend::OnSentPacket(const SentPacketInfo& sent_packet) {
    feedback_adapter_.ProcessSentPacket(sent_packet);
}

void RtpTransportControllerSend::OnTransportFeedback(const rtcp::TransportFeedback& feedback) {
    const Timestamp now = clock_.CurrentTime();
    // Feedback that yields no result leaves the estimate and the target as they were.
    if (auto results = feedback_adapter_.ProcessTransportFeedback(feedback, now)) {
        controller_.OnTransportPacketsFeedback(*results);
        UpdateTarget();
    }
}

void RtpTransportControllerSend::OnReceiverEstimatedMaxBitrate(DataRate bitrate) {
    controller_.OnReceiverEstimatedMaxBitrate(bitrate, clock_.CurrentTime());
    UpdateTarget();
}

void RtpTransportControllerSend::OnReportBlocks(const std::vector<rtcp::ReportBlock>& blocks) {
    controller_.OnReportBlocks(blocks, clock_.CurrentTime());
    UpdateTarget();
}

void RtpTransportControllerSend::OnRoundTripTime(TimeDelta rtt) {
    controller_.OnRoundTripTime(rtt, clock_.CurrentTime());
    UpdateTarget();
}

void RtpTransportControllerSend::OnProcessTimer() {
    controller_.OnProcessInterval(clock_.CurrentTime());
    UpdateTarget();
    worker_->PostDelayedTask(SafeTask(safety_.flag(), [this] { OnProcessTimer(); }),
                             kProcessInterval);
}

void RtpTransportControllerSend::SetTargetObserver(
    std::function<void(const TargetTransferRate&)> observer) {
    target_observer_ = std::move(observer);
    // Forgetting the last notice makes UpdateTarget call the new observer even though the rate has
    // not changed. An empty observer turns notices off.
    last_notified_.reset();
    UpdateTarget();
}

TargetTransferRate RtpTransportControllerSend::target() const {
    TargetTransferRate target = controller_.target();
    // The controller keeps its own estimate, so the rate can return with the network.
    if (!network_available_) target.target_rate = DataRate::Zero();
    return target;
}

void RtpTransportControllerSend::UpdateTarget() {
    const TargetTransferRate now = target();
    // Uses the controller's rate and not `now`, which is zero during an outage: the pause holds
    // packets back then, and the pacer has a usable rate as soon as it resumes.
    pacer_.SetPacingRate(controller_.target().target_rate * pacing_factor_);
    if (target_observer_ && (!last_notified_ || last_notified_->target_rate != now.target_rate)) {
        // Stored before the call, so that an observer that leads back into UpdateTarget is not
        // told the same rate again.
        last_notified_ = now;
        target_observer_(now);
    }
    // A new rate moves the next departure.
    ProcessPackets();
}

RtpTransportControllerSend::Stats RtpTransportControllerSend::GetStats() const {
    Stats stats;
    // Can read zero during an outage while pacing_rate does not, because the pacer follows the
    // controller's own target.
    stats.target_rate = target().target_rate;
    stats.pacing_rate = pacer_.pacing_rate();
    stats.acknowledged_rate = controller_.acknowledged_bitrate();
    stats.rtt = controller_.rtt();
    stats.pacer_queued_packets = pacer_.QueuedPackets();
    stats.pacer_queue_delay = pacer_.ExpectedQueueTime();
    stats.packets_sent = pacer_.stats().packets_sent;
    stats.packets_dropped_by_pacer = pacer_.stats().packets_dropped;
    return stats;
}

}  // namespace webrtc
