/*
 * Runs a video send stream and a video receive stream over one SrtpEndpoint. Start opens the
 * transport, Connect gives it the peer's parameters and builds the streams asked for, and the
 * owner then calls Tick to capture frames and fire the streams' timers. Packets the streams
 * produce go through StreamTransport to the endpoint's thread, RTP then meets the send loss
 * filter, and both end in SRTP. Arriving RTP passes the receive loss filter on its way to the
 * receive stream.
 */
#include "kit/call/testing/video_endpoint.h"

#include <utility>

#include "kit/base/time_utils.h"
#include "kit/rtp/rtp_header_extension_map.h"
#include "kit/rtp/rtp_utils.h"

namespace webrtc::test {

VideoEndpoint::VideoEndpoint(Thread* thread, Config config)
    : thread_(thread),
      config_(std::move(config)),
      transport_(thread, config_.dtls_role, config_.ice_role),
      task_queues_(CreateDefaultTaskQueueFactory()),
      send_loss_(config_.send_loss, config_.loss_seed),
      receive_loss_(config_.receive_loss, config_.loss_seed + 1) {}

// Called on the endpoint's thread, so posted packets cannot run during it. Those still queued
// become no-ops through safety_, which is declared last and so destroyed before the other members.
VideoEndpoint::~VideoEndpoint() {
    transport_.StopReceiving(this);
    // Their threads stop here, so nothing is posted after.
    send_.reset();
    receive_.reset();
}

void VideoEndpoint::Start() {
    transport_.OnRtcp([this](std::span<const uint8_t> packet) {
        // One compound packet can report on either direction, so both streams get all of it.
        if (send_) send_->DeliverRtcp(packet);
        if (receive_) receive_->DeliverRtcp(packet);
    });
    transport_.OnDtlsState([this](DtlsTransportState state) {
        if (state == DtlsTransportState::kConnected && send_) send_->Start();
        if (on_dtls_state_) on_dtls_state_(state);
    });
    transport_.Start();
}

bool VideoEndpoint::Connect(const SrtpEndpoint::Parameters& remote,
                            const std::vector<RtpExtension>& extensions,
                            std::optional<SendVideo> send, std::optional<ReceiveVideo> receive) {
    if (!transport_.SetRemote(remote)) return false;
    if (send) {
        VideoSendStream::Config config;
        config.layers = {{config_.ssrc, config_.rtx_ssrc}};
        config.format = send->format;
        config.payload_type = send->payload_type;
        config.rtx_payload_type = send->rtx_payload_type;
        config.extensions = extensions;
        config.cname = "kit";
        config.max_framerate = config_.framerate;
        config.start_bitrate_bps = static_cast<int>(config_.bitrate_bps);
        config.max_bitrate_bps = static_cast<int>(config_.bitrate_bps);
        config.encoder_factory = config_.encoder_factory;
        config.transport = &stream_transport_;
        config.transport_sequence_numbers = &transport_numbers_;
        config.task_queue_factory = task_queues_.get();
        config.env = transport_.env();
        send_ = std::make_unique<VideoSendStream>(std::move(config));
        send_->SetTargetBitrate(config_.bitrate_bps);
        // The DTLS callback in Start can only start a stream that already exists; one built after
        // the keys are ready is started here.
        if (transport_.srtp()->IsSrtpActive()) send_->Start();
    }
    if (receive) {
        VideoReceiveStream::Config config;
        config.remote_ssrc = receive->ssrc;
        config.rtx_ssrc = receive->rtx_ssrc;
        // Reports need a sender SSRC even when nothing is sent: an endpoint with ssrc 0 uses 1.
        config.local_ssrc = config_.ssrc != 0 ? config_.ssrc : 1;
        config.cname = "kit";
        config.decoders = receive->decoders;
        config.rtx_associated_payload_types = receive->rtx_associated_payload_types;
        config.decoder_factory = config_.decoder_factory;
        config.rtcp_send_transport = &stream_transport_;
        config.transport_cc =
            RtpHeaderExtensionMap(extensions).IsRegistered(kRtpExtensionTransportSequenceNumber);
        config.task_queue_factory = task_queues_.get();
        config.env = transport_.env();
        receive_ = std::make_unique<VideoReceiveStream>(std::move(config));
        std::set<uint32_t> ssrcs = {receive->ssrc};
        // Retransmissions come on an SSRC of their own and must reach the same sink.
        if (receive->rtx_ssrc) ssrcs.insert(*receive->rtx_ssrc);
        transport_.ReceiveRtp(ssrcs, extensions, this);
    }
    return true;
}

void VideoEndpoint::Tick() {
    const Timestamp now = CurrentTime();
    if (send_) {
        if (config_.capture && now >= next_frame_) {
            // On a drift-free schedule, started again after a stall.
            const TimeDelta interval = TimeDelta::Micros(1'000'000 / config_.framerate);
            // At 30 fps the interval is 33.333 ms. A frame due at 100 ms and taken at 105 ms
            // leaves the next due at 133.333 ms; taken at 140 ms it is more than an interval late,
            // so the next is due at 173.333 ms and no burst follows. The initial minus infinity
            // counts as late too, so the first Tick captures at once.
            next_frame_ = now - next_frame_ > interval ? now + interval : next_frame_ + interval;
            // With no picture this slot is skipped; the schedule has already moved on.
            if (scoped_refptr<VideoFrameBuffer> picture = config_.capture()) {
                send_->OnFrame(VideoFrame::Builder()
                                   .set_video_frame_buffer(picture)
                                   .set_timestamp_us(now.us())
                                   .build());
            }
        }
        if (now >= send_->NextRtcpDeadline()) send_->OnRtcpTimer(now);
    }
    if (receive_) {
        if (send_) {
            if (const auto rtt = send_->GetStats().layers[0].rtt) receive_->SetRtt(*rtt);
        }
        if (now >= receive_->NextDeadline()) receive_->OnTimeout(now);
    }
}

void VideoEndpoint::OnRtpPacket(const RtpPacketReceived& packet) {
    if (!receive_) return;
    if (receive_loss_.Drop(packet.Ssrc())) return;
    receive_->OnRtpPacket(packet);
}

bool VideoEndpoint::StreamTransport::SendRtp(std::span<const uint8_t> packet,
                                             const RtpPacketOptions& options) {
    VideoEndpoint* endpoint = endpoint_;
    if (!endpoint->thread_->IsCurrent()) {
        // The span ends with this call, so the bytes are copied. True means only queued: the
        // result of the real send is lost.
        endpoint->thread_->PostTask(
            SafeTask(endpoint->safety_.flag(),
                     [this, bytes = std::vector<uint8_t>(packet.begin(), packet.end()), options] {
                         SendRtp(bytes, options);
                     }));
        return true;
    }
    if (!IsRtpPacket(packet.data(), packet.size())) return false;
    // A dropped packet is reported as sent, as one lost on the network would be.
    if (endpoint->send_loss_.Drop(ParseRtpSsrc(packet.data()))) return true;
    return endpoint->transport_.SendRtp(packet, options);
}

bool VideoEndpoint::StreamTransport::SendRtcp(std::span<const uint8_t> packet) {
    VideoEndpoint* endpoint = endpoint_;
    if (!endpoint->thread_->IsCurrent()) {
        endpoint->thread_->PostTask(
            SafeTask(endpoint->safety_.flag(),
                     [this, bytes = std::vector<uint8_t>(packet.begin(), packet.end())] {
                         SendRtcp(bytes);
                     }));
        return true;
    }
    return endpoint->transport_.SendRtcp(packet);
}

}  // namespace webrtc::test
