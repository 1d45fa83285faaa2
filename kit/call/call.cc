/*
 * Owns the send and receive streams of one connection and ties them to a shared transport
 * controller. Send streams pass their packets to the controller's pacer and get their rates from
 * the bitrate allocator; incoming RTP and RTCP find their streams by SSRC through tables of
 * callbacks. A stream is registered under its address, and its routes must go before the object
 * does, since the callbacks hold bare pointers. Delayed tasks on worker_ serve the RTCP deadlines
 * of the streams and of the transport feedback. Nothing here is locked, so calls must not run
 * concurrently with that queue.
 */
#include "kit/call/call.h"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>
#include <variant>

#include "kit/audio/audio_encoder_opus.h"
#include "kit/base/checks.h"
#include "kit/base/logging.h"
#include "kit/call/video_send_layers.h"
#include "kit/rtp/rtcp_compound.h"

namespace webrtc {
namespace {

// Merges several lambdas into one callable with an overload for each, so std::visit can pick one
// by the packet's type. A packet type that no lambda accepts fails to compile.
template <typename... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <typename... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// The SSRC transport feedback is sent from when no stream offers one.
constexpr uint32_t kDefaultFeedbackSsrc = 1;

}  // namespace

// An audio send stream with its way into the pacer and its share of the rate.
class Call::AudioSendStreamEntry : public BitrateAllocatorObserver {
public:
    // The order matters: the sender must exist before the stream whose config points at it, and
    // joining the allocator comes last because AddObserver calls OnBitrateUpdated at once, which
    // needs stream_ and max_bitrate_.
    AudioSendStreamEntry(Call* call, AudioSendStream::Config config) : call_(call) {
        Transport* const transport = config.transport;
        sender_ =
            call->transport_controller_->CreatePacketSender(transport, RtpPacketMediaType::kAudio);
        config.packet_sender = sender_.get();
        // The configured bitrate is also the most the allocator may give: configured for 32000
        // with a codec ceiling of 40000, the stream gets at most 32000.
        max_bitrate_ = std::clamp(config.bitrate_bps, AudioEncoderOpusConfig::kMinBitrateBps,
                                  config.codec.max_bitrate_bps);
        stream_ = std::make_unique<AudioSendStream>(std::move(config));
        AudioSendStream* stream = stream_.get();
        call->RegisterSendStream(
            stream,
            {.ssrcs = {stream->ssrc()},
             .local_ssrc = stream->ssrc(),
             .deliver_rtcp = [stream](std::span<const uint8_t> p) { stream->DeliverRtcp(p); },
             .deliver_rtp = nullptr,
             .next_rtcp_deadline = [stream] { return stream->NextRtcpDeadline(); },
             .on_rtcp_timer = [stream](Timestamp now) { stream->OnRtcpTimer(now); },
             .rtt = [stream] { return stream->GetStats().rtt; },
             .rtcp_transport = transport});
        call->bitrate_allocator_.AddObserver(
            this, {.min_bitrate = DataRate::BitsPerSec(AudioEncoderOpusConfig::kMinBitrateBps),
                   .max_bitrate = DataRate::BitsPerSec(max_bitrate_),
                   .audio = true});
    }

    ~AudioSendStreamEntry() override {
        // Leaves the allocator before anything else, since any later allocation would call
        // OnBitrateUpdated on a stream that is gone. The other streams get the freed share right
        // away.
        call_->bitrate_allocator_.RemoveObserver(this);
        call_->UnregisterStream(stream_.get());
        // Captured audio must stop arriving before the stream is destroyed.
        if (call_->config_.audio_state)
            call_->config_.audio_state->RemoveSendingStream(stream_.get());
        // The stream first: its packets still queued in the pacer go with the sender.
        stream_.reset();
        sender_.reset();
    }

    void OnBitrateUpdated(const BitrateAllocationUpdate& update) override {
        // Opus has a floor; a zero share (the network is down) keeps the stream at it.
        stream_->SetTargetBitrate(static_cast<int>(std::clamp<int64_t>(
            update.target_bitrate.bps(), AudioEncoderOpusConfig::kMinBitrateBps, max_bitrate_)));
    }

    AudioSendStream* stream() const { return stream_.get(); }

private:
    Call* const call_;
    int max_bitrate_ = 0;
    std::unique_ptr<RtpTransportControllerSend::StreamSender> sender_;
    std::unique_ptr<AudioSendStream> stream_;
};

class Call::VideoSendStreamEntry : public BitrateAllocatorObserver {
public:
    VideoSendStreamEntry(Call* call, VideoSendStream::Config config) : call_(call) {
        Transport* const transport = config.transport;
        sender_ =
            call->transport_controller_->CreatePacketSender(transport, RtpPacketMediaType::kVideo);
        config.packet_sender = sender_.get();
        // Settings the caller left open are filled from the Call's environment, so that streams
        // share its queues and clock.
        if (config.task_queue_factory == nullptr) {
            config.task_queue_factory = &call->config_.env.task_queue_factory();
        }
        if (!config.env) config.env = call->config_.env;
        // Zero or a negative maximum means no limit.
        const DataRate max = config.max_bitrate_bps > 0
                                 ? DataRate::BitsPerSec(config.max_bitrate_bps)
                                 : DataRate::Infinity();
        stream_ = std::make_unique<VideoSendStream>(std::move(config));
        VideoSendStream* stream = stream_.get();
        std::vector<uint32_t> ssrcs;
        // Read from the stream, because `config` has been moved from. Retransmission SSRCs are
        // listed too, so RTCP about them reaches this stream. The front() below needs at least one
        // layer.
        for (const VideoSendStream::Layer& layer : stream->config().layers) {
            ssrcs.push_back(layer.ssrc);
            if (layer.rtx_ssrc) ssrcs.push_back(*layer.rtx_ssrc);
        }
        call->RegisterSendStream(
            stream,
            {.ssrcs = ssrcs,
             .local_ssrc = ssrcs.front(),
             .deliver_rtcp = [stream](std::span<const uint8_t> p) { stream->DeliverRtcp(p); },
             .deliver_rtp = nullptr,
             .next_rtcp_deadline = [stream] { return stream->NextRtcpDeadline(); },
             .on_rtcp_timer = [stream](Timestamp now) { stream->OnRtcpTimer(now); },
             .rtt = [stream] { return stream->GetStats().layers[0].rtt; },
             .rtcp_transport = transport});
        call->bitrate_allocator_.AddObserver(
            this,
            {.min_bitrate = DataRate::BitsPerSec(kMinVideoSendBitrateBps), .max_bitrate = max});
    }

    ~VideoSendStreamEntry() override {
        // The same order as for audio: no more rate updates, then no more routed packets or
        // timers, then destruction.
        call_->bitrate_allocator_.RemoveObserver(this);
        call_->UnregisterStream(stream_.get());
        // The stream first: its packets still queued in the pacer go with the sender.
        stream_.reset();
        sender_.reset();
    }

    // The share is a 64-bit number and is limited before the cast; otherwise 4294968296 would wrap
    // to 1000.
    void OnBitrateUpdated(const BitrateAllocationUpdate& update) override {
        // A zero share (the network is down) pauses every layer.
        stream_->SetTargetBitrate(static_cast<uint32_t>(std::clamp<int64_t>(
            update.target_bitrate.bps(), 0, std::numeric_limits<uint32_t>::max())));
    }

    VideoSendStream* stream() const { return stream_.get(); }

private:
    Call* const call_;
    std::unique_ptr<RtpTransportControllerSend::StreamSender> sender_;
    std::unique_ptr<VideoSendStream> stream_;
};

std::unique_ptr<Call> Call::Create(CallConfig config) {
    return std::unique_ptr<Call>(new Call(std::move(config)));
}

// Without a configured queue the Call uses the one it is created on, so creating it outside a task
// queue fails the check.
Call::Call(CallConfig config)
    : config_(std::move(config)),
      worker_(config_.worker_task_queue != nullptr ? config_.worker_task_queue
                                                   : TaskQueueBase::Current()) {
    RTC_CHECK(worker_ != nullptr) << "a Call needs a task queue to run on";
    transport_controller_ = std::make_unique<RtpTransportControllerSend>(
        config_.env.clock(), worker_,
        RtpTransportControllerSend::Config{.bitrate_config = config_.bitrate_config,
                                           .pacing_factor = config_.pacing_factor,
                                           .pacer = {}});
    transport_controller_->SetTargetObserver([this](const TargetTransferRate& target) {
        bitrate_allocator_.OnNetworkEstimateChanged(target);
    });
}

// The target observer goes first, so no new estimate reaches the allocator while streams
// disappear. The streams are then destroyed here, while the controller, allocator and tables their
// teardown uses still exist. Receive streams go through the Destroy methods to be unregistered as
// well; each call erases the last element, so the loops end.
Call::~Call() {
    transport_controller_->SetTargetObserver(nullptr);
    audio_send_streams_.clear();
    video_send_streams_.clear();
    while (!audio_receive_streams_.empty()) {
        DestroyAudioReceiveStream(audio_receive_streams_.back().get());
    }
    while (!video_receive_streams_.empty()) {
        DestroyVideoReceiveStream(video_receive_streams_.back().get());
    }
}

AudioSendStream* Call::CreateAudioSendStream(AudioSendStream::Config config) {
    audio_send_streams_.push_back(std::make_unique<AudioSendStreamEntry>(this, std::move(config)));
    ScheduleRtcpTimer();
    // The entry is held by pointer, so the returned stream stays put while the vector grows; it
    // lives until DestroyAudioSendStream or the end of the Call.
    return audio_send_streams_.back()->stream();
}

void Call::DestroyAudioSendStream(AudioSendStream* stream) {
    // Erasing the entry runs its destructor, which does the whole teardown. An unknown pointer
    // changes nothing.
    std::erase_if(audio_send_streams_, [stream](const std::unique_ptr<AudioSendStreamEntry>& e) {
        return e->stream() == stream;
    });
}

AudioReceiveStream* Call::CreateAudioReceiveStream(AudioReceiveStream::Config config) {
    // Copied out first, because the config is moved into the stream before the routes are built.
    const uint32_t remote_ssrc = config.remote_ssrc;
    const uint32_t local_ssrc = config.local_ssrc;
    Transport* const rtcp_transport = config.rtcp_send_transport;
    auto stream = std::make_unique<AudioReceiveStream>(std::move(config));
    AudioReceiveStream* raw = stream.get();
    RegisterReceiveStream(
        raw, {.ssrcs = {remote_ssrc},
              .local_ssrc = local_ssrc,
              .deliver_rtcp = [raw](std::span<const uint8_t> p) { raw->DeliverRtcp(p); },
              .deliver_rtp = [raw](const RtpPacketReceived& p) { raw->OnRtpPacket(p); },
              .next_rtcp_deadline = [raw] { return raw->NextRtcpDeadline(); },
              .on_rtcp_timer = [raw](Timestamp now) { raw->OnRtcpTimer(now); },
              .rtt = nullptr,
              .rtcp_transport = rtcp_transport});
    audio_receive_streams_.push_back(std::move(stream));
    return raw;
}

void Call::DestroyAudioReceiveStream(AudioReceiveStream* stream) {
    auto it = std::find_if(audio_receive_streams_.begin(), audio_receive_streams_.end(),
                           [stream](const auto& s) { return s.get() == stream; });
    // Also covers a second call for the same stream: the pointer is only compared until it is
    // found.
    if (it == audio_receive_streams_.end()) return;
    UnregisterStream(stream);
    // The mixer must not pull from it once it is gone.
    if (config_.audio_state) config_.audio_state->RemoveReceivingStream(stream);
    audio_receive_streams_.erase(it);
}

VideoSendStream* Call::CreateVideoSendStream(VideoSendStream::Config config) {
    video_send_streams_.push_back(std::make_unique<VideoSendStreamEntry>(this, std::move(config)));
    ScheduleRtcpTimer();
    return video_send_streams_.back()->stream();
}

void Call::DestroyVideoSendStream(VideoSendStream* stream) {
    std::erase_if(video_send_streams_, [stream](const std::unique_ptr<VideoSendStreamEntry>& e) {
        return e->stream() == stream;
    });
}

VideoReceiveStream* Call::CreateVideoReceiveStream(VideoReceiveStream::Config config) {
    // One transport-wide feedback for the transport: the Call's.
    config.transport_cc = false;
    if (config.task_queue_factory == nullptr) {
        config.task_queue_factory = &config_.env.task_queue_factory();
    }
    if (!config.env) config.env = config_.env;
    std::vector<uint32_t> ssrcs = {config.remote_ssrc};
    // Retransmissions arrive under their own SSRC and must reach the same stream.
    if (config.rtx_ssrc) ssrcs.push_back(*config.rtx_ssrc);
    const uint32_t local_ssrc = config.local_ssrc;
    Transport* const rtcp_transport = config.rtcp_send_transport;
    auto stream = std::make_unique<VideoReceiveStream>(std::move(config));
    VideoReceiveStream* raw = stream.get();
    // The lambda may keep this bare pointer because the Call owns the controller and removes the
    // routes before the controller goes.
    RtpTransportControllerSend* controller = transport_controller_.get();
    RegisterReceiveStream(
        raw, {.ssrcs = ssrcs,
              .local_ssrc = local_ssrc,
              .deliver_rtcp = [raw](std::span<const uint8_t> p) { raw->DeliverRtcp(p); },
              .deliver_rtp = [raw](const RtpPacketReceived& p) { raw->OnRtpPacket(p); },
              .next_rtcp_deadline = [raw] { return raw->NextDeadline(); },
              .on_rtcp_timer =
                  [raw, controller](Timestamp now) {
                      // RTCP gives a receiver no round trip; the send side's serves.
                      const TimeDelta rtt = controller->GetStats().rtt;
                      // The round trip is infinite until something has been measured; the stream
                      // then keeps the value it has.
                      if (rtt.IsFinite()) raw->SetRtt(rtt);
                      raw->OnTimeout(now);
                  },
              .rtt = nullptr,
              .rtcp_transport = rtcp_transport});
    video_receive_streams_.push_back(std::move(stream));
    return raw;
}

void Call::DestroyVideoReceiveStream(VideoReceiveStream* stream) {
    auto it = std::find_if(video_receive_streams_.begin(), video_receive_streams_.end(),
                           [stream](const auto& s) { return s.get() == stream; });
    if (it == video_receive_streams_.end()) return;
    UnregisterStream(stream);
    video_receive_streams_.erase(it);
}

void Call::RegisterSendStream(const void* key, StreamRoutes routes) {
    send_routes_[key] = std::move(routes);
    // The route tables are keyed by address, which says nothing about age. This list keeps the
    // order of creation for the places that want the oldest suitable stream.
    registration_order_.push_back(key);
    // The new stream may be due earlier than the wake-up already planned.
    ScheduleRtcpTimer();
}

void Call::RegisterReceiveStream(const void* key, StreamRoutes routes) {
    for (uint32_t ssrc : routes.ssrcs) {
        // emplace does not overwrite, which is how a clash shows. The older stream then loses this
        // SSRC's RTP but stays registered for RTCP and its timer; it does not get the SSRC back
        // when the newer one is destroyed.
        auto [it, added] = rtp_by_ssrc_.emplace(ssrc, key);
        if (!added) {
            RTC_LOG(LS_WARNING) << "SSRC " << ssrc
                                << " taken by two receive streams; the new one gets it";
            it->second = key;
        }
    }
    receive_routes_[key] = std::move(routes);
    registration_order_.push_back(key);
    ScheduleRtcpTimer();
}

// Works for both kinds of stream, as erasing a missing key does nothing. The SSRC entries are
// removed by value because a stream may hold several; none may outlive its route, since
// DeliverRtpPacket looks the route up with at().
void Call::UnregisterStream(const void* key) {
    send_routes_.erase(key);
    receive_routes_.erase(key);
    std::erase_if(rtp_by_ssrc_, [key](const auto& entry) { return entry.second == key; });
    std::erase(registration_order_, key);
}

// Works in two passes: parsing collects the streams concerned, then each of them gets the whole
// compound packet and parses it for itself. The sets make sure that a stream named by several
// parts gets the packet once.
void Call::DeliverRtcpPacket(CopyOnWriteBuffer packet) {
    std::set<const void*> send_targets;
    std::set<const void*> receive_targets;
    std::vector<rtcp::ReportBlock> our_blocks;
    // Marks the send stream that owns the SSRC and tells whether there is one. The search stops at
    // the first match.
    const auto to_send_stream = [&](uint32_t ssrc) {
        for (const auto& [key, routes] : send_routes_) {
            if (std::find(routes.ssrcs.begin(), routes.ssrcs.end(), ssrc) != routes.ssrcs.end()) {
                send_targets.insert(key);
                return true;
            }
        }
        return false;
    };
    // Does not stop at the first match: two receive streams can be registered for one SSRC, and
    // both hear its RTCP.
    const auto to_receive_stream = [&](uint32_t ssrc) {
        for (const auto& [key, routes] : receive_routes_) {
            if (std::find(routes.ssrcs.begin(), routes.ssrcs.end(), ssrc) != routes.ssrcs.end()) {
                receive_targets.insert(key);
            }
        }
    };
    const auto report_blocks = [&](const rtcp::ReportBlockList& report) {
        for (const rtcp::ReportBlock& block : report.report_blocks()) {
            // Blocks about SSRCs that no send stream owns are left out, so they do not enter the
            // controller's view of loss.
            if (to_send_stream(block.source_ssrc())) our_blocks.push_back(block);
        }
    };

    const std::span<const uint8_t> bytes(packet.data(), packet.size());
    // Transport feedback and REMB concern the connection as a whole and go to the controller
    // straight from the parse; the other types only mark streams for delivery below.
    const bool parsed = rtcp::ParseCompoundPacket(bytes, [&](const rtcp::Packet& p) {
        std::visit(
            Overloaded{
                [&](const rtcp::TransportFeedback& feedback) {
                    transport_controller_->OnTransportFeedback(feedback);
                },
                [&](const rtcp::Remb& remb) {
                    // Capped before the cast, because a value beyond the signed 64-bit range would
                    // turn negative.
                    const uint64_t bps =
                        std::min<uint64_t>(remb.bitrate_bps(), std::numeric_limits<int64_t>::max());
                    transport_controller_->OnReceiverEstimatedMaxBitrate(
                        DataRate::BitsPerSec(static_cast<int64_t>(bps)));
                },
                [&](const rtcp::SenderReport& report) {
                    to_receive_stream(report.sender_ssrc());
                    report_blocks(report);
                },
                [&](const rtcp::ReceiverReport& report) {
                    to_receive_stream(report.sender_ssrc());
                    report_blocks(report);
                },
                [&](const rtcp::Nack& nack) { to_send_stream(nack.media_ssrc()); },
                [&](const rtcp::Pli& pli) { to_send_stream(pli.media_ssrc()); },
                [&](const rtcp::Fir& fir) {
                    // A FIR names its targets in its request entries, so one packet can address
                    // several streams.
                    for (const rtcp::Fir::Request& request : fir.requests()) {
                        to_send_stream(request.ssrc);
                    }
                },
                [&](const rtcp::Sdes& sdes) {
                    for (const rtcp::Sdes::Chunk& chunk : sdes.chunks()) {
                        to_receive_stream(chunk.ssrc);
                    }
                },
                [&](const rtcp::Bye& bye) {
                    // A BYE can end several sources at once: the first SSRC and any listed after
                    // it.
                    to_receive_stream(bye.sender_ssrc());
                    for (uint32_t csrc : bye.csrcs()) to_receive_stream(csrc);
                },
                [&](const rtcp::ExtendedReports& xr) { to_receive_stream(xr.sender_ssrc()); },
            },
            p);
    });
    // A malformed packet is counted and reaches no stream.
    if (!parsed) {
        ++stats_.rtcp_packets_malformed;
        return;
    }
    if (!our_blocks.empty()) transport_controller_->OnReportBlocks(our_blocks);

    std::optional<TimeDelta> rtt;
    for (const void* key : send_targets) {
        // Looked up again by key, because handling the packet in one stream may have led to the
        // removal of another.
        auto it = send_routes_.find(key);
        if (it == send_routes_.end()) continue;
        if (it->second.deliver_rtcp) it->second.deliver_rtcp(bytes);
        // Read after the delivery, so it includes what this packet has just told the stream. If
        // several streams have a value, the last one visited wins.
        if (it->second.rtt) {
            if (auto measured = it->second.rtt()) rtt = measured;
        }
    }
    for (const void* key : receive_targets) {
        auto it = receive_routes_.find(key);
        if (it != receive_routes_.end() && it->second.deliver_rtcp) it->second.deliver_rtcp(bytes);
    }
    if (rtt) transport_controller_->OnRoundTripTime(*rtt);
}

void Call::DeliverRtpPacket(MediaType /*media_type*/, RtpPacketReceived packet,
                            OnUndemuxablePacketHandler undemuxable_packet_handler) {
    // The feedback reports arrival times, so a packet without one is stamped here.
    if (!packet.arrival_time().IsFinite())
        packet.set_arrival_time(config_.env.clock().CurrentTime());
    // Created with the first RTP packet, and its sender SSRC then stays fixed. The oldest stream
    // that can offer an SSRC provides it: a receive stream its local SSRC unless that is 0, a send
    // stream its first. With a receive stream of local SSRC 0 registered before a send stream of
    // SSRC 1234, the result is 1234.
    if (!feedback_generator_) {
        uint32_t sender_ssrc = kDefaultFeedbackSsrc;
        for (const void* key : registration_order_) {
            if (auto it = receive_routes_.find(key);
                it != receive_routes_.end() && it->second.local_ssrc != 0) {
                sender_ssrc = it->second.local_ssrc;
                break;
            }
            if (auto it = send_routes_.find(key);
                it != send_routes_.end() && !it->second.ssrcs.empty()) {
                sender_ssrc = it->second.ssrcs.front();
                break;
            }
        }
        feedback_generator_.emplace(TransportFeedbackGenerator::Config{.sender_ssrc = sender_ssrc});
    }
    // Comes before the lookup, so packets of unknown SSRCs are fed back too: transport-wide
    // numbers run across all streams, and a skipped packet would look lost to the sender.
    feedback_generator_->OnRtpPacket(packet);

    auto it = rtp_by_ssrc_.find(packet.Ssrc());
    // The handler may create a receive stream for the SSRC and return true; the lookup is then
    // repeated, which delivers this very packet to the new stream.
    if (it == rtp_by_ssrc_.end() && undemuxable_packet_handler &&
        undemuxable_packet_handler(packet)) {
        it = rtp_by_ssrc_.find(packet.Ssrc());
    }
    if (it == rtp_by_ssrc_.end()) {
        ++stats_.rtp_packets_unknown_ssrc;
    } else {
        ++stats_.rtp_packets_routed;
        const StreamRoutes& routes = receive_routes_.at(it->second);
        if (routes.deliver_rtp) routes.deliver_rtp(packet);
    }
    // The packet may have given the feedback generator an earlier deadline.
    ScheduleRtcpTimer();
}

void Call::OnSentPacket(const SentPacketInfo& sent_packet) {
    transport_controller_->OnSentPacket(sent_packet);
}

void Call::SignalChannelNetworkState(MediaType media, NetworkState state) {
    network_up_[media] = state == kNetworkUp;
    // The network counts as available while any medium is up: with audio up and video down,
    // sending goes on. A medium that has not been signalled is not in the map and does not count.
    const bool any_up = std::any_of(network_up_.begin(), network_up_.end(),
                                    [](const auto& entry) { return entry.second; });
    transport_controller_->OnNetworkAvailability(any_up);
}

// Prefers the oldest receive stream with an RTCP transport and turns to the send streams only if
// there is none. Returns null when neither kind has one.
Transport* Call::FeedbackTransport() const {
    for (const void* key : registration_order_) {
        if (auto it = receive_routes_.find(key);
            it != receive_routes_.end() && it->second.rtcp_transport != nullptr) {
            return it->second.rtcp_transport;
        }
    }
    for (const void* key : registration_order_) {
        if (auto it = send_routes_.find(key);
            it != send_routes_.end() && it->second.rtcp_transport != nullptr) {
            return it->second.rtcp_transport;
        }
    }
    return nullptr;
}

void Call::ScheduleRtcpTimer() {
    Timestamp next = Timestamp::PlusInfinity();
    for (const auto* routes : {&send_routes_, &receive_routes_}) {
        for (const auto& [key, route] : *routes) {
            if (route.next_rtcp_deadline) next = std::min(next, route.next_rtcp_deadline());
        }
    }
    if (feedback_generator_) next = std::min(next, feedback_generator_->NextDeadline());
    // rtcp_wakeup_ is the earliest wake-up still pending, infinite when there is none. With one
    // pending at 500 ms, a deadline at 800 ms needs no task, as the earlier run schedules again; a
    // deadline at 300 ms gets a task of its own.
    if (!next.IsFinite() || rtcp_wakeup_ <= next) return;
    rtcp_wakeup_ = next;
    // A deadline already past gives no delay rather than a negative one.
    const TimeDelta delay = std::max(next - config_.env.clock().CurrentTime(), TimeDelta::Zero());
    // The safety flag turns the task into a no-op once the Call is gone, since the queue may
    // outlive it.
    worker_->PostDelayedTask(SafeTask(safety_.flag(),
                                      [this, next] {
                                          // Cleared before OnRtcpTimer, whose closing
                                          // ScheduleRtcpTimer would otherwise take this wake-up
                                          // for a pending one and post nothing. A task overtaken
                                          // by an earlier one finds a different value here and
                                          // leaves it alone; its run is harmless, as only what is
                                          // due gets served.
                                          if (rtcp_wakeup_ == next) {
                                              rtcp_wakeup_ = Timestamp::PlusInfinity();
                                          }
                                          OnRtcpTimer();
                                      }),
                             delay);
}

void Call::OnRtcpTimer() {
    const Timestamp now = config_.env.clock().CurrentTime();
    // The callbacks must not create or destroy streams, because that would change the tables
    // during the loop.
    for (const auto* routes : {&send_routes_, &receive_routes_}) {
        for (const auto& [key, route] : *routes) {
            if (route.next_rtcp_deadline && route.on_rtcp_timer &&
                route.next_rtcp_deadline() <= now) {
                route.on_rtcp_timer(now);
            }
        }
    }
    if (feedback_generator_ && feedback_generator_->NextDeadline() <= now) {
        Transport* transport = FeedbackTransport();
        // OnTimeout runs even without a transport, so that the generator's schedule moves on; a
        // deadline left in the past would wake the timer again without delay.
        for (const std::vector<uint8_t>& feedback : feedback_generator_->OnTimeout(now)) {
            if (transport != nullptr) transport->SendRtcp(feedback);
        }
    }
    ScheduleRtcpTimer();
}

Call::Stats Call::GetStats() const {
    // The packet counters are kept here; the rate, queue delay and round trip are fetched from the
    // controller at each call.
    Stats stats = stats_;
    const RtpTransportControllerSend::Stats send = transport_controller_->GetStats();
    // Limited to the range of int: 3000000000 is reported as 2147483647.
    stats.send_bandwidth_bps = static_cast<int>(
        std::min<int64_t>(send.target_rate.bps(), std::numeric_limits<int>::max()));
    stats.pacer_delay_ms = send.pacer_queue_delay.IsFinite() ? send.pacer_queue_delay.ms() : 0;
    // An unknown round trip is reported as -1, to tell it from a measured 0; an unknown pacer
    // delay above is simply 0.
    stats.rtt_ms = send.rtt.IsFinite() ? send.rtt.ms() : -1;
    return stats;
}

}  // namespace webrtc
