// The send side of one transport, as the Call runs it on its worker queue: congestion control
// (feedback adapter and controller) fed by the RTCP and sent-packet notices the Call routes
// here, and the pacer, which every send stream's packets pass through on their way to the
// stream's transport. The target rate goes to the pacer (times the pacing factor) and to the
// target observer (the Call's bitrate allocator).
//
// Threads: everything runs on the worker queue given at construction (construct and destroy
// it there too), except StreamSender::EnqueuePackets, which any thread may call; packets from
// another thread are posted to the worker.
#ifndef KIT_CALL_RTP_TRANSPORT_CONTROLLER_SEND_H_
#define KIT_CALL_RTP_TRANSPORT_CONTROLLER_SEND_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "kit/base/clock.h"
#include "kit/base/data_rate.h"
#include "kit/base/pending_task_safety_flag.h"
#include "kit/base/task_queue_base.h"
#include "kit/call/rtp_packet_sender.h"
#include "kit/call/transport.h"
#include "kit/call/transport_sequence_number.h"
#include "kit/cc/network_types.h"
#include "kit/cc/pacing_controller.h"
#include "kit/cc/send_side_congestion_controller.h"
#include "kit/cc/transport_feedback_adapter.h"
#include "kit/net/async_packet_socket.h"
#include "kit/rtp/rtcp_feedback.h"
#include "kit/rtp/rtcp_reports.h"
#include "kit/rtp/rtcp_transport_feedback.h"

namespace webrtc {

class RtpTransportControllerSend {
public:
    // The pacer sends at this multiple of the target, so that a key frame leaves quickly while
    // the average stays at the target.
    static constexpr double kDefaultPacingFactor = 2.5;
    // How often congestion control looks at the time when no input arrives.
    static constexpr TimeDelta kProcessInterval = TimeDelta::Millis(100);

    struct Config {
        BitrateConstraints bitrate_config;
        double pacing_factor = kDefaultPacingFactor;
        PacingController::Config pacer;
    };

    struct Stats {
        DataRate target_rate;
        DataRate pacing_rate;
        std::optional<DataRate> acknowledged_rate;
        TimeDelta rtt = TimeDelta::PlusInfinity();
        size_t pacer_queued_packets = 0;
        // How long the pacer's queue takes to drain.
        TimeDelta pacer_queue_delay = TimeDelta::Zero();
        uint64_t packets_sent = 0;
        uint64_t packets_dropped_by_pacer = 0;
    };

    // One stream's way into the pacer. Destroying it (on the worker) drops its packets still
    // queued.
    class StreamSender : public RtpPacketSender {
    public:
        ~StreamSender() override;
        void EnqueuePackets(std::vector<Packet> packets) override;

    private:
        friend class RtpTransportControllerSend;
        StreamSender(RtpTransportControllerSend* controller, int64_t id, RtpPacketMediaType media);

        RtpTransportControllerSend* const controller_;
        const int64_t id_;
        const RtpPacketMediaType media_;
        const scoped_refptr<PendingTaskSafetyFlag> safety_;
    };

    RtpTransportControllerSend(Clock& clock, TaskQueueBase* worker, const Config& config);
    ~RtpTransportControllerSend();
    RtpTransportControllerSend(const RtpTransportControllerSend&) = delete;
    RtpTransportControllerSend& operator=(const RtpTransportControllerSend&) = delete;

    // A stream's way into the pacer: its packets go out through `transport`, with the pacing
    // priority of `media` (audio or video; retransmissions come before video).
    std::unique_ptr<StreamSender> CreatePacketSender(Transport* transport,
                                                     RtpPacketMediaType media);

    // The limits from the media description (max -1: none); a changed start rate restarts
    // the estimate from it.
    void SetSdpBitrateParameters(const BitrateConstraints& constraints);
    const BitrateConstraints& bitrate_config() const { return bitrate_config_; }
    // While the network is down nothing is sent and the target reads zero.
    void OnNetworkAvailability(bool available);
    bool network_available() const { return network_available_; }

    void OnSentPacket(const SentPacketInfo& sent_packet);
    void OnTransportFeedback(const rtcp::TransportFeedback& feedback);
    void OnReceiverEstimatedMaxBitrate(DataRate bitrate);
    void OnReportBlocks(const std::vector<rtcp::ReportBlock>& blocks);
    void OnRoundTripTime(TimeDelta rtt);

    // Called on the worker with every new target, and at once with the present one.
    void SetTargetObserver(std::function<void(const TargetTransferRate&)> observer);
    // Zero while the network is down.
    TargetTransferRate target() const;
    Stats GetStats() const;

private:
    void Enqueue(int64_t owner, RtpPacketMediaType media,
                 std::vector<RtpPacketSender::Packet> packets);
    void RemoveSender(int64_t owner);
    void ProcessPackets();
    void SendPacket(PacingController::QueuedPacket&& queued);
    void OnProcessTimer();
    void UpdateTarget();

    Clock& clock_;
    TaskQueueBase* const worker_;
    const double pacing_factor_;
    BitrateConstraints bitrate_config_;
    SendSideCongestionController controller_;
    TransportFeedbackAdapter feedback_adapter_;
    PacingController pacer_;
    TransportSequenceNumberAllocator sequence_numbers_;
    std::map<int64_t, Transport*> senders_;
    int64_t next_sender_id_ = 1;
    bool network_available_ = true;
    Timestamp pacer_wakeup_ = Timestamp::PlusInfinity();
    std::function<void(const TargetTransferRate&)> target_observer_;
    std::optional<TargetTransferRate> last_notified_;
    ScopedTaskSafety safety_;
};

}  // namespace webrtc

#endif  // KIT_CALL_RTP_TRANSPORT_CONTROLLER_SEND_H_
