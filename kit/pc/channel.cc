/*
 * Joins a send and a receive media channel to the RTP transport for one mid, across two threads.
 * Directions, streams and the enabled flag belong to the worker thread; the transport and demuxer
 * criteria sit in network_, used on the network thread. Received packets are posted to the worker,
 * and outgoing ones to the network thread. Local content sets up receiving and remote content
 * sending, after which the demuxer registration and the send and receive switches are worked out
 * again. Content and transport may come in either order, as the criteria are stored until a
 * transport is attached.
 */
#include "kit/pc/channel.h"

#include <algorithm>
#include <utility>

#include "kit/base/checks.h"
#include "kit/base/copy_on_write_buffer.h"
#include "kit/base/logging.h"

namespace webrtc {
namespace {

const char* KindOf(MediaType type) {
    return type == MediaType::AUDIO ? "audio" : "video";
}

// Streams are told apart by their first SSRC alone: {10, 11} and {10, 12} count as the same
// stream.
bool HasSsrc(const std::vector<StreamParams>& streams, uint32_t ssrc) {
    return std::any_of(streams.begin(), streams.end(),
                       [ssrc](const StreamParams& s) { return s.first_ssrc() == ssrc; });
}

}  // namespace

BaseChannel::BaseChannel(Thread* worker_thread, Thread* network_thread,
                         Thread* /*signaling_thread*/,
                         std::unique_ptr<MediaSendChannelInterface> send_channel,
                         std::unique_ptr<MediaReceiveChannelInterface> receive_channel,
                         std::string mid, bool srtp_required,
                         const CryptoOptions& /*crypto_options*/,
                         UniqueRandomIdGenerator* /*ssrc_generator*/)
    : worker_thread_(worker_thread),
      network_thread_(network_thread),
      mid_(std::move(mid)),
      srtp_required_(srtp_required),
      send_channel_(std::move(send_channel)),
      receive_channel_(std::move(receive_channel)) {
    RTC_CHECK(worker_thread_ != nullptr && network_thread_ != nullptr);
    RTC_CHECK(send_channel_ != nullptr && receive_channel_ != nullptr);
    RTC_CHECK(send_channel_->media_type() == receive_channel_->media_type());
    // From here on the media channels can send through SendRtp and SendRtcp; the destructor takes
    // this pointer back.
    send_channel_->SetInterface(this);
    receive_channel_->SetInterface(this);
}

BaseChannel::~BaseChannel() {
    // The owner detaches the transport first; if it did not, the transport must not keep
    // handing packets to a channel that is gone.
    if (attached_.load()) {
        RTC_LOG(LS_WARNING) << "Channel " << mid_ << " destroyed with its transport attached";
        // Blocks, because the lambda uses this and the transport must have let go before the
        // members are destroyed.
        network_thread_->BlockingCall([this] { SetRtpTransport(nullptr); });
    }
    send_channel_->SetInterface(nullptr);
    receive_channel_->SetInterface(nullptr);
}

// Runs on the network thread, as it works on network_ directly. Null detaches, and passing the
// current transport changes nothing.
bool BaseChannel::SetRtpTransport(RtpTransport* rtp_transport) {
    NetworkState& network = *network_;
    if (network.rtp_transport == rtp_transport) return true;
    // The old transport has to drop this sink first, or it would go on delivering packets here
    // after the switch.
    if (network.rtp_transport != nullptr) {
        network.rtp_transport->UnregisterRtpDemuxerSink(this);
        network.rtp_transport->UnsubscribeReadyToSend(this);
    }
    network.rtp_transport = rtp_transport;
    // Mirrors the pointer as an atomic, so other threads can tell whether a transport is attached
    // without reading network_.
    attached_.store(rtp_transport != nullptr);
    bool ready = false;
    if (rtp_transport != nullptr) {
        // Criteria exist only once some content was set; before that, UpdateTransport does the
        // registering. A refused registration is logged, and the transport stays attached.
        if (network.criteria && !rtp_transport->RegisterRtpDemuxerSink(*network.criteria, this)) {
            RTC_LOG(LS_WARNING) << "Channel " << mid_ << ": its SSRCs or MID belong to another";
        }
        if (!network.extensions.empty()) {
            rtp_transport->UpdateRtpHeaderExtensionMap(network.extensions);
        }
        // The callback only hops to the worker thread. The safety flag drops the task if the
        // channel is gone by the time it runs.
        rtp_transport->SubscribeReadyToSend(this, [this, flag = worker_safety_.flag()](bool ready) {
            worker_thread_->PostTask(SafeTask(flag, [this, ready] { OnReadyToSend(ready); }));
        });
        ready = rtp_transport->IsReadyToSend();
    }
    // Passes on the present state too, so a transport that was ready before it was attached starts
    // sending without waiting for a change. After a detach, ready is still false, which stops
    // sending.
    worker_thread_->PostTask(
        SafeTask(worker_safety_.flag(), [this, ready] { OnReadyToSend(ready); }));
    return true;
}

void BaseChannel::OnRtpPacket(const RtpPacketReceived& packet) {
    // The task gets its own copy of the packet, since the reference need not outlast this call.
    worker_thread_->PostTask(SafeTask(worker_safety_.flag(), [this, packet]() mutable {
        receive_channel_->OnPacketReceived(std::move(packet));
    }));
}

bool BaseChannel::SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) {
    return SendPacket(false, packet, options);
}

bool BaseChannel::SendRtcp(std::span<const uint8_t> packet) {
    return SendPacket(true, packet, {});
}

// True means the packet was queued, not sent: if the transport is detached before the task runs,
// the packet is dropped silently.
bool BaseChannel::SendPacket(bool rtcp, std::span<const uint8_t> packet,
                             const RtpPacketOptions& options) {
    if (!attached_.load()) return false;
    PacketOptions packet_options;
    packet_options.packet_id = options.packet_id;
    packet_options.info_signaled_after_sent.included_in_feedback = options.included_in_feedback;
    packet_options.info_signaled_after_sent.included_in_allocation = options.included_in_allocation;
    packet_options.info_signaled_after_sent.packet_size_bytes = packet.size();
    // The task captures network_ and a copy of the bytes but not this, so it uses no channel
    // member when it runs later. The transport is read inside the task, so a packet queued before
    // a switch goes out over the new one.
    network_thread_->PostTask(
        [network = network_, rtcp, buffer = CopyOnWriteBuffer(packet), packet_options]() mutable {
            RtpTransport* transport = network->rtp_transport;
            if (transport == nullptr) return;
            if (rtcp) {
                transport->SendRtcpPacket(&buffer, packet_options, 0);
            } else {
                transport->SendRtpPacket(&buffer, packet_options, 0);
            }
        });
    return true;
}

// For a null content or one of the wrong media type, fills in the error and returns false; both
// callers then return before changing any state.
bool BaseChannel::CheckContent(const MediaContentDescription* content, const char* which,
                               std::string& error) const {
    if (content == nullptr) {
        error = std::string("No ") + which + " content for the " + KindOf(media_type()) +
                " channel with mid='" + mid_ + "'";
    } else if (content->type() != media_type()) {
        error = std::string("The ") + which + " content is not " + KindOf(media_type()) +
                " for the channel with mid='" + mid_ + "'";
    } else {
        return true;
    }
    RTC_LOG(LS_WARNING) << error;
    return false;
}

// A failed step doesn't stop the later ones: the result turns false, but streams, demuxer and
// switches are still brought in line with the new content.
bool BaseChannel::SetLocalContent(const MediaContentDescription* content, SdpType /*type*/,
                                  std::string& error) {
    if (!CheckContent(content, "local", error)) return false;
    bool ok = true;
    local_direction_ = content->direction();
    receive_extensions_ = content->rtp_header_extensions();
    // Rebuilt from scratch, so payload types dropped from the new description are no longer
    // claimed in UpdateTransport.
    receive_payload_types_.clear();
    for (const Codec& codec : content->codecs()) {
        receive_payload_types_.push_back(static_cast<uint8_t>(codec.id));
    }
    if (!receive_channel_->SetReceiverParameters(
            {.codecs = content->codecs(),
             .extensions = receive_extensions_,
             .rtcp_reduced_size = content->rtcp_reduced_size()})) {
        error = std::string("Failed to set the local ") + KindOf(media_type()) +
                " receive parameters for mid='" + mid_ + "'";
        RTC_LOG(LS_WARNING) << error;
        ok = false;
    }
    // The call stands left of && so that it runs even when ok is already false; the other way
    // round, a parameter failure would skip the streams. If both fail, the stream error replaces
    // the earlier text.
    ok = UpdateLocalStreams(content->streams(), error) && ok;
    // The demuxer is updated before receiving may be switched on. Both calls read
    // local_direction_, so it has to be set by now.
    UpdateTransport();
    UpdateMediaSendRecvState();
    return ok;
}

bool BaseChannel::SetRemoteContent(const MediaContentDescription* content, SdpType /*type*/,
                                   std::string& error) {
    if (!CheckContent(content, "remote", error)) return false;
    bool ok = true;
    remote_direction_ = content->direction();
    // Turns kilobits into bits per second: 500 becomes 500000, while zero or less becomes -1.
    const int bandwidth_bps = content->bandwidth() > 0 ? content->bandwidth() * 1000 : -1;
    if (!send_channel_->SetSenderParameters({.codecs = content->codecs(),
                                             .extensions = content->rtp_header_extensions(),
                                             .max_bandwidth_bps = bandwidth_bps,
                                             .rtcp_reduced_size = content->rtcp_reduced_size()})) {
        error = std::string("Failed to set the remote ") + KindOf(media_type()) +
                " send parameters for mid='" + mid_ + "'";
        RTC_LOG(LS_WARNING) << error;
        ok = false;
    }
    ok = UpdateRemoteStreams(content->streams(), error) && ok;
    UpdateTransport();
    UpdateMediaSendRecvState();
    return ok;
}

// Brings the send streams in line with the new list in two passes. With 1 and 2 present and 2 and
// 3 wanted, 1 is removed, 2 is left untouched and 3 is added.
bool BaseChannel::UpdateLocalStreams(const std::vector<StreamParams>& streams, std::string& error) {
    bool ok = true;
    std::vector<StreamParams> kept;
    for (const StreamParams& old : local_streams_) {
        if (HasSsrc(streams, old.first_ssrc())) {
            kept.push_back(old);
        } else {
            send_channel_->RemoveSendStream(old.first_ssrc());
        }
    }
    for (const StreamParams& stream : streams) {
        // Checking against kept also skips a stream listed twice. One without SSRCs has nothing to
        // be identified by and is passed over.
        if (!stream.has_ssrcs() || HasSsrc(kept, stream.first_ssrc())) continue;
        if (send_channel_->AddSendStream(stream)) {
            kept.push_back(stream);
        } else {
            error = "Failed to add the send stream " + std::to_string(stream.first_ssrc()) +
                    " to the channel with mid='" + mid_ + "'";
            RTC_LOG(LS_WARNING) << error;
            ok = false;
        }
    }
    // A stream that could not be added is left out, so the next description that lists it tries
    // again.
    local_streams_ = std::move(kept);
    return ok;
}

// Works as UpdateLocalStreams does, for receiving. The result also feeds UpdateTransport, so a
// stream that could not be added has no SSRCs claimed for it.
bool BaseChannel::UpdateRemoteStreams(const std::vector<StreamParams>& streams,
                                      std::string& error) {
    bool ok = true;
    std::vector<StreamParams> kept;
    for (const StreamParams& old : remote_streams_) {
        if (HasSsrc(streams, old.first_ssrc())) {
            kept.push_back(old);
        } else {
            receive_channel_->RemoveRecvStream(old.first_ssrc());
        }
    }
    for (const StreamParams& stream : streams) {
        if (!stream.has_ssrcs() || HasSsrc(kept, stream.first_ssrc())) continue;
        if (receive_channel_->AddRecvStream(stream)) {
            kept.push_back(stream);
        } else {
            error = "Failed to add the receive stream " + std::to_string(stream.first_ssrc()) +
                    " to the channel with mid='" + mid_ + "'";
            RTC_LOG(LS_WARNING) << error;
            ok = false;
        }
    }
    remote_streams_ = std::move(kept);
    return ok;
}

void BaseChannel::UpdateTransport() {
    RtpDemuxerCriteria criteria(mid_);
    for (const StreamParams& stream : remote_streams_) {
        criteria.ssrcs().insert(stream.ssrcs.begin(), stream.ssrcs.end());
        // Grouped SSRCs, such as those for retransmission, are claimed as well; ones already in
        // the set are not added twice.
        for (const SsrcGroup& group : stream.ssrc_groups) {
            criteria.ssrcs().insert(group.ssrcs.begin(), group.ssrcs.end());
        }
    }
    // Only a channel that receives claims payload types: a send-only one must not take the
    // packets of streams nobody has announced.
    if (local_direction_ && RtpTransceiverDirectionHasRecv(*local_direction_)) {
        criteria.payload_types().insert(receive_payload_types_.begin(),
                                        receive_payload_types_.end());
    }
    // Waiting for the network thread is what allows criteria to be captured by reference and
    // receive_extensions_ to be read there: the caller can't change either in the meantime.
    network_thread_->BlockingCall([this, &criteria] {
        NetworkState& network = *network_;
        // Stored even without a transport, for SetRtpTransport to register when one is attached.
        network.criteria = criteria;
        network.extensions = receive_extensions_;
        RtpTransport* transport = network.rtp_transport;
        if (transport == nullptr) return;
        // Drops the registration made with the earlier criteria, so SSRCs and payload types no
        // longer wanted stop leading here.
        transport->UnregisterRtpDemuxerSink(this);
        if (!transport->RegisterRtpDemuxerSink(criteria, this)) {
            RTC_LOG(LS_WARNING) << "Channel " << mid_ << ": its SSRCs or MID belong to another";
        }
        // An empty list leaves the transport's extension map as it was.
        if (!network.extensions.empty()) transport->UpdateRtpHeaderExtensionMap(network.extensions);
    });
}

void BaseChannel::Enable(bool enable) {
    auto apply = [this, enable] {
        enabled_ = enable;
        UpdateMediaSendRecvState();
    };
    // On the worker thread the change is in force on return; from another thread it is posted and
    // takes effect later, or not at all if the channel is destroyed first.
    if (worker_thread_->IsCurrent()) {
        apply();
    } else {
        worker_thread_->PostTask(SafeTask(worker_safety_.flag(), std::move(apply)));
    }
}

// Reached through the tasks posted by SetRtpTransport, so ready_to_send_ is touched on the worker
// thread only.
void BaseChannel::OnReadyToSend(bool ready) {
    ready_to_send_ = ready;
    UpdateMediaSendRecvState();
}

// Media flows one way only if one side sends and the other receives. With local sendrecv and
// remote recvonly, sending can go on while receiving stays off. Until both descriptions are set,
// both switches are off.
void BaseChannel::UpdateMediaSendRecvState() {
    const bool local_sends = local_direction_ && RtpTransceiverDirectionHasSend(*local_direction_);
    const bool local_receives =
        local_direction_ && RtpTransceiverDirectionHasRecv(*local_direction_);
    const bool remote_sends =
        remote_direction_ && RtpTransceiverDirectionHasSend(*remote_direction_);
    const bool remote_receives =
        remote_direction_ && RtpTransceiverDirectionHasRecv(*remote_direction_);
    send_channel_->SetSend(enabled_ && ready_to_send_ && local_sends && remote_receives);
    // Transport readiness is left out here, since it concerns sending only.
    receive_channel_->SetReceive(enabled_ && local_receives && remote_sends);
}

// The constructor arguments were moved into the base, so the typed pointers come from its
// accessors. The static casts hold because the base was given exactly these voice types.
VoiceChannel::VoiceChannel(Thread* worker_thread, Thread* network_thread, Thread* signaling_thread,
                           std::unique_ptr<VoiceMediaSendChannelInterface> send_channel,
                           std::unique_ptr<VoiceMediaReceiveChannelInterface> receive_channel,
                           std::string mid, bool srtp_required, const CryptoOptions& crypto_options,
                           UniqueRandomIdGenerator* ssrc_generator)
    : BaseChannel(worker_thread, network_thread, signaling_thread, std::move(send_channel),
                  std::move(receive_channel), std::move(mid), srtp_required, crypto_options,
                  ssrc_generator),
      voice_send_(static_cast<VoiceMediaSendChannelInterface*>(media_send_channel())),
      voice_receive_(static_cast<VoiceMediaReceiveChannelInterface*>(media_receive_channel())) {}

}  // namespace webrtc
