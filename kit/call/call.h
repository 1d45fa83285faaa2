// The media engine of one connection: creates and destroys its send and receive streams, routes
// received RTP to the receive stream of its SSRC and received RTCP to every stream it concerns
// (and transport feedback, receiver estimates and report blocks to congestion control), runs
// the streams' RTCP timers and the transport-wide feedback about what it receives, and shares
// the target send rate among the send streams, whose packets pass through its pacer.
//
//   auto call = Call::Create(CallConfig(env, worker_queue));   // on the worker
//   AudioSendStream* send = call->CreateAudioSendStream({.ssrc = 0x1234, .transport = &t, ...});
//   send->Start();
//   call->Receiver()->DeliverRtcpPacket(rtcp);                  // all RTCP of the transport
//   call->Receiver()->DeliverRtpPacket(MediaType::AUDIO, std::move(rtp), nullptr);
//   call->OnSentPacket(sent);                                    // when the transport tells
//
// Threads: every method runs on the worker queue (the one the Call was created on, unless the
// configuration names another); streams take their media on their own threads as their
// headers say. Streams are destroyed through the Call, before it.
//
// Further stream kinds plug in the way the audio streams do: a send stream gets a packet
// sender from the transport controller and a share of the rate as a BitrateAllocatorObserver,
// and registers its SSRCs, RTCP entry and timers with the Call; a receive stream registers the
// SSRCs it takes RTP for (media and retransmissions) the same way.
#ifndef KIT_CALL_CALL_H_
#define KIT_CALL_CALL_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "kit/audio/audio_state.h"
#include "kit/base/copy_on_write_buffer.h"
#include "kit/base/environment.h"
#include "kit/base/pending_task_safety_flag.h"
#include "kit/base/scoped_refptr.h"
#include "kit/base/task_queue_base.h"
#include "kit/call/audio_receive_stream.h"
#include "kit/call/audio_send_stream.h"
#include "kit/call/bitrate_allocator.h"
#include "kit/call/rtp_transport_controller_send.h"
#include "kit/call/transport.h"
#include "kit/call/video_receive_stream.h"
#include "kit/call/video_send_stream.h"
#include "kit/cc/network_types.h"
#include "kit/media_base/media_types.h"
#include "kit/net/async_packet_socket.h"
#include "kit/rtp/rtcp_transport_feedback_generator.h"
#include "kit/rtp/rtp_packet_received.h"

namespace webrtc {

enum NetworkState { kNetworkUp, kNetworkDown };

struct CallConfig {
    explicit CallConfig(const Environment& env, TaskQueueBase* worker_task_queue = nullptr,
                        TaskQueueBase* network_task_queue = nullptr)
        : env(env), worker_task_queue(worker_task_queue), network_task_queue(network_task_queue) {}

    Environment env;
    // Where the Call runs its timers; the creating thread's queue when none.
    TaskQueueBase* worker_task_queue = nullptr;
    TaskQueueBase* network_task_queue = nullptr;
    // The voice engine's: receive streams are taken out of its playout when destroyed.
    scoped_refptr<AudioState> audio_state;
    BitrateConstraints bitrate_config;
    // How much faster than the target the pacer may send.
    double pacing_factor = RtpTransportControllerSend::kDefaultPacingFactor;
};

class PacketReceiver {
public:
    // Called for a packet whose SSRC no stream takes; true when it has made a stream for it
    // (from the packet's MID, for example), and the packet is routed again.
    using OnUndemuxablePacketHandler = std::function<bool(const RtpPacketReceived& packet)>;

    // A compound (or reduced-size) RTCP packet from the transport.
    virtual void DeliverRtcpPacket(CopyOnWriteBuffer packet) = 0;
    // A parsed RTP packet; its arrival time is now when unset.
    virtual void DeliverRtpPacket(MediaType media_type, RtpPacketReceived packet,
                                  OnUndemuxablePacketHandler undemuxable_packet_handler) = 0;

protected:
    virtual ~PacketReceiver() = default;
};

class Call final : public PacketReceiver {
public:
    struct Stats {
        int send_bandwidth_bps = 0;
        int64_t pacer_delay_ms = 0;
        int64_t rtt_ms = -1;
        uint64_t rtp_packets_routed = 0;
        uint64_t rtp_packets_unknown_ssrc = 0;
        uint64_t rtcp_packets_malformed = 0;
    };

    // A stream's RTCP traffic and timers, as the Call drives them.
    struct StreamRoutes {
        // Send streams: the SSRCs they send (media, retransmissions), by which feedback and
        // report blocks find them. Receive streams: the remote SSRCs they take.
        std::vector<uint32_t> ssrcs;
        // Receive streams: the SSRC they report from.
        uint32_t local_ssrc = 0;
        std::function<void(std::span<const uint8_t>)> deliver_rtcp;
        std::function<void(const RtpPacketReceived&)> deliver_rtp;  // receive streams
        std::function<Timestamp()> next_rtcp_deadline;
        std::function<void(Timestamp)> on_rtcp_timer;
        // Send streams: the round trip their reports measured.
        std::function<std::optional<TimeDelta>()> rtt;
        // Where RTCP of the Call's own (transport feedback) may go.
        Transport* rtcp_transport = nullptr;
    };

    static std::unique_ptr<Call> Create(CallConfig config);
    ~Call() override;
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    // The stream sends through the pacer to config.transport; its bitrate follows its share
    // of the target, within Opus's range and the configured bitrate.
    AudioSendStream* CreateAudioSendStream(AudioSendStream::Config config);
    void DestroyAudioSendStream(AudioSendStream* stream);
    AudioReceiveStream* CreateAudioReceiveStream(AudioReceiveStream::Config config);
    void DestroyAudioReceiveStream(AudioReceiveStream* stream);
    // The stream sends through the pacer to config.transport; its layers share its part of the
    // target (up to config.max_bitrate_bps when set). Without a task queue factory of its own it
    // encodes on a queue of the environment's.
    VideoSendStream* CreateVideoSendStream(VideoSendStream::Config config);
    void DestroyVideoSendStream(VideoSendStream* stream);
    // The Call sends the transport-wide feedback (the stream's own is turned off) and tells the
    // stream the round trip time. Without a task queue factory of its own it decodes on a
    // queue of the environment's.
    VideoReceiveStream* CreateVideoReceiveStream(VideoReceiveStream::Config config);
    void DestroyVideoReceiveStream(VideoReceiveStream* stream);

    PacketReceiver* Receiver() { return this; }
    void DeliverRtcpPacket(CopyOnWriteBuffer packet) override;
    void DeliverRtpPacket(MediaType media_type, RtpPacketReceived packet,
                          OnUndemuxablePacketHandler undemuxable_packet_handler) override;

    // The transport's notice that a packet left the socket.
    void OnSentPacket(const SentPacketInfo& sent_packet);
    // Sending stops while every media type that has said so is down.
    void SignalChannelNetworkState(MediaType media, NetworkState state);

    // Congestion control and the pacer: the bitrate configuration is changed here.
    RtpTransportControllerSend* GetTransportControllerSend() { return transport_controller_.get(); }
    BitrateAllocator* bitrate_allocator() { return &bitrate_allocator_; }
    const scoped_refptr<AudioState>& audio_state() const { return config_.audio_state; }
    Stats GetStats() const;

    // For stream kinds beyond audio: register a stream's routes under a key (the stream), and
    // take them out before it goes.
    void RegisterSendStream(const void* key, StreamRoutes routes);
    void RegisterReceiveStream(const void* key, StreamRoutes routes);
    void UnregisterStream(const void* key);

private:
    class AudioSendStreamEntry;
    class VideoSendStreamEntry;

    explicit Call(CallConfig config);

    void ScheduleRtcpTimer();
    void OnRtcpTimer();
    Transport* FeedbackTransport() const;

    CallConfig config_;
    TaskQueueBase* const worker_;
    std::unique_ptr<RtpTransportControllerSend> transport_controller_;
    BitrateAllocator bitrate_allocator_;

    std::map<const void*, StreamRoutes> send_routes_;
    std::map<const void*, StreamRoutes> receive_routes_;
    // Registration order, for the choice of the feedback transport.
    std::vector<const void*> registration_order_;
    std::map<uint32_t, const void*> rtp_by_ssrc_;

    std::vector<std::unique_ptr<AudioSendStreamEntry>> audio_send_streams_;
    std::vector<std::unique_ptr<AudioReceiveStream>> audio_receive_streams_;
    std::vector<std::unique_ptr<VideoSendStreamEntry>> video_send_streams_;
    std::vector<std::unique_ptr<VideoReceiveStream>> video_receive_streams_;

    std::optional<TransportFeedbackGenerator> feedback_generator_;
    std::map<MediaType, bool> network_up_;
    Timestamp rtcp_wakeup_ = Timestamp::PlusInfinity();
    Stats stats_;
    ScopedTaskSafety safety_;
};

}  // namespace webrtc

#endif  // KIT_CALL_CALL_H_
