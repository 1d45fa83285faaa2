/*
 * Connects negotiated video parameters, sources and sinks to the streams of a Call. Each channel
 * keeps one entry per added stream with everything needed to rebuild it; the Call's stream object
 * is replaceable and is destroyed and made anew when codecs or similar settings change. Sources
 * feed frames through a sink that stays registered across such changes, and outgoing packets
 * return to the channel, which passes them to the current transport under a lock. Entries are
 * keyed by first SSRC, but Find accepts any SSRC of a stream.
 */
#include "kit/pc/video_media_channel.h"

#include <algorithm>
#include <utility>

#include "kit/base/logging.h"
#include "kit/media_base/stream_params.h"
#include "kit/rtp/rtp_header_extensions.h"

namespace webrtc {

// Forwards a source's frames to a send stream, which may be made anew (a new codec) without the
// source noticing.
class VideoSendChannel::SourceSink : public VideoSinkInterface<VideoFrame> {
public:
    // The lock is held for the whole delivery, so set_stream waits for a frame in progress and the
    // old stream can be destroyed right after it returns. Frames that arrive while there is no
    // stream are dropped.
    void OnFrame(const VideoFrame& frame) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stream_ != nullptr) stream_->OnFrame(frame);
    }
    // Once this returns the old stream gets no frame.
    void set_stream(VideoSendStream* stream) {
        std::lock_guard<std::mutex> lock(mutex_);
        stream_ = stream;
    }

private:
    std::mutex mutex_;
    VideoSendStream* stream_ = nullptr;
};

// What outlives a rebuild of the stream. The source holds the address of `sink`, so an entry must
// not move in memory while it is registered; it is therefore held by unique_ptr.
struct VideoSendChannel::SendStream {
    StreamParams params;
    std::vector<VideoSendStream::Layer> layers;
    // Made and destroyed through the Call. Null while no negotiated codec can be encoded.
    VideoSendStream* stream = nullptr;
    SourceSink sink;
    VideoSourceInterface<VideoFrame>* source = nullptr;
    // The switch set through the RTP parameters. The stream runs only when this and the channel's
    // sending_ are both true.
    bool active = true;
    std::optional<DegradationPreference> degradation_preference;
    // Keyed by layer SSRC and kept here so that RecreateStream can hand them to the next stream.
    std::map<uint32_t, scoped_refptr<FrameTransformerInterface>> transformers;
};

VideoSendChannel::VideoSendChannel(const Environment& env, Call* call,
                                   const MediaConfig& /*config*/, const VideoOptions& options,
                                   const CryptoOptions& /*crypto_options*/,
                                   VideoEncoderFactory* encoder_factory,
                                   VideoBitrateAllocatorFactory* bitrate_allocator_factory)
    : env_(env),
      call_(call),
      encoder_factory_(encoder_factory),
      bitrate_allocator_factory_(bitrate_allocator_factory),
      options_(options) {}

VideoSendChannel::~VideoSendChannel() {
    // Sources may outlive the channel, so each must forget its sink before the entry goes. The
    // streams go too, because they hold this channel as their transport.
    for (auto& [ssrc, entry] : streams_) {
        if (entry->source != nullptr) entry->source->RemoveSink(&entry->sink);
        DestroyStream(*entry);
    }
}

void VideoSendChannel::SetInterface(Transport* transport) {
    // The lock is shared with SendRtp and SendRtcp. Once this returns, no packet is still on its
    // way into the previous transport, and a null transport makes later sends return false.
    std::lock_guard<std::mutex> lock(transport_mutex_);
    transport_ = transport;
}

bool VideoSendChannel::SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    return transport_ != nullptr && transport_->SendRtp(packet, options);
}

bool VideoSendChannel::SendRtcp(std::span<const uint8_t> packet) {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    return transport_ != nullptr && transport_->SendRtcp(packet);
}

bool VideoSendChannel::SetSenderParameters(const MediaSenderParameters& parameters) {
    // The codecs are tried on a scratch config first. If none can be encoded, the call fails
    // before any member changes, and the existing streams go on with the old parameters.
    VideoSendStream::Config probe;
    if (encoder_factory_ == nullptr ||
        !VideoSendStream::SetCodec(parameters.codecs, *encoder_factory_, probe)) {
        RTC_LOG(LS_WARNING) << "None of the " << parameters.codecs.size()
                            << " video send codecs can be encoded: nothing can be sent";
        return false;
    }
    // Repeating the same parameters must not rebuild the streams, which would restart their
    // encoders.
    if (parameters.codecs == send_codecs_ && parameters.extensions == extensions_ &&
        parameters.max_bandwidth_bps == max_bandwidth_bps_) {
        return true;
    }
    // RecreateStream reads these members, so they are stored before the loop.
    send_codecs_ = parameters.codecs;
    extensions_ = parameters.extensions;
    max_bandwidth_bps_ = parameters.max_bandwidth_bps;
    for (auto& [ssrc, entry] : streams_) RecreateStream(*entry);
    return true;
}

// Replaces the entry's stream with one made from the channel's present settings. The old one goes
// first, so two streams never send on the same SSRCs.
void VideoSendChannel::RecreateStream(SendStream& entry) {
    DestroyStream(entry);
    VideoSendStream::Config config;
    if (encoder_factory_ == nullptr ||
        !VideoSendStream::SetCodec(send_codecs_, *encoder_factory_, config)) {
        // The entry stays, without a stream. A later SetSenderParameters with a usable codec comes
        // back here and makes one.
        return;
    }
    config.layers = entry.layers;
    config.extensions = extensions_;
    config.cname = entry.params.cname;
    config.is_screencast = options_.is_screencast.value_or(false);
    // Zero or less means no negotiated limit and leaves the config's own default in place.
    if (max_bandwidth_bps_ > 0) config.max_bitrate_bps = max_bandwidth_bps_;
    config.encoder_factory = encoder_factory_;
    config.bitrate_allocator_factory = bitrate_allocator_factory_;
    // The stream's packets come back through SendRtp and SendRtcp above, so a change of transport
    // needs no new stream.
    config.transport = this;
    config.env = env_;
    entry.stream = call_->CreateVideoSendStream(std::move(config));
    // Transformers go in before the sink is connected and the stream started, so no frame is sent
    // past them.
    for (const auto& [ssrc, transformer] : entry.transformers) {
        entry.stream->SetFrameTransformer(ssrc, transformer);
    }
    entry.sink.set_stream(entry.stream);
    UpdateSending(entry);
}

void VideoSendChannel::DestroyStream(SendStream& entry) {
    if (entry.stream == nullptr) return;
    // No more frames into it from the source's thread once this returns.
    entry.sink.set_stream(nullptr);
    call_->DestroyVideoSendStream(entry.stream);
    entry.stream = nullptr;
}

// Brings the stream in line with both switches: with sending_ true and active false it is stopped.
// Comparing with the stream's own state avoids a second Start or Stop, so this can be called after
// any change.
void VideoSendChannel::UpdateSending(SendStream& entry) {
    if (entry.stream == nullptr) return;
    const bool send = sending_ && entry.active;
    if (send == entry.stream->sending()) return;
    if (send) {
        entry.stream->Start();
    } else {
        entry.stream->Stop();
    }
}

VideoSendChannel::SendStream* VideoSendChannel::Find(uint32_t ssrc) {
    // The map key is only the first SSRC, so every entry is searched. A stream with SSRCs 10, 11
    // and 12 is stored under 10 but is also found by 11.
    for (auto& [first, entry] : streams_) {
        if (entry->params.has_ssrc(ssrc)) return entry.get();
    }
    return nullptr;
}

const VideoSendChannel::SendStream* VideoSendChannel::Find(uint32_t ssrc) const {
    // The cast is sound because the other overload changes nothing; the result is const again for
    // the caller.
    return const_cast<VideoSendChannel*>(this)->Find(ssrc);
}

bool VideoSendChannel::AddSendStream(const StreamParams& stream) {
    const uint32_t ssrc = stream.first_ssrc();
    // Every SSRC must be nonzero and unused by the streams already added. any_of is false for an
    // empty list, so the first SSRC is tested separately below.
    const bool taken = std::any_of(stream.ssrcs.begin(), stream.ssrcs.end(),
                                   [this](uint32_t s) { return s == 0 || Find(s) != nullptr; });
    if (ssrc == 0 || taken) {
        RTC_LOG(LS_WARNING) << "Cannot add a video send stream with SSRC " << ssrc;
        return false;
    }
    auto entry = std::make_unique<SendStream>();
    entry->params = stream;
    entry->layers = VideoSendStream::LayersFromSsrcGroups(ssrc, stream.ssrc_groups);
    // The reference stays valid after the move, which hands over the pointer and leaves the entry
    // where it is.
    SendStream& added = *entry;
    streams_.emplace(ssrc, std::move(entry));
    RecreateStream(added);
    return true;
}

bool VideoSendChannel::RemoveSendStream(uint32_t ssrc) {
    SendStream* entry = Find(ssrc);
    if (entry == nullptr) return false;
    // The source has to let go of the sink before the erase below frees it.
    if (entry->source != nullptr) entry->source->RemoveSink(&entry->sink);
    DestroyStream(*entry);
    // The argument may be any SSRC of the stream, while the map knows only the first, so the key
    // is read from the entry.
    const uint32_t key = entry->params.first_ssrc();
    streams_.erase(key);
    return true;
}

void VideoSendChannel::SetSend(bool send) {
    // Stored as well as applied, so that streams added or rebuilt later start in the right state.
    sending_ = send;
    for (auto& [ssrc, entry] : streams_) UpdateSending(*entry);
}

bool VideoSendChannel::SetVideoSend(uint32_t ssrc, const VideoOptions* options,
                                    VideoSourceInterface<VideoFrame>* source) {
    SendStream* entry = Find(ssrc);
    if (entry == nullptr) {
        RTC_LOG(LS_WARNING) << "No video send stream with SSRC " << ssrc;
        return false;
    }
    // Only the screencast flag is taken from the options, and an unset flag changes nothing. The
    // flag belongs to the channel and is fixed in a stream's config, so a change rebuilds all
    // streams, not just this one.
    if (options != nullptr && options->is_screencast &&
        options->is_screencast != options_.is_screencast) {
        options_.is_screencast = options->is_screencast;
        for (auto& [first, each] : streams_) RecreateStream(*each);
    }
    // Passing the same source again leaves its registration alone; null just disconnects the
    // current one.
    if (source != entry->source) {
        if (entry->source != nullptr) entry->source->RemoveSink(&entry->sink);
        entry->source = source;
        if (source != nullptr) source->AddOrUpdateSink(&entry->sink, VideoSinkWants());
    }
    return true;
}

// The pointer is good only until the stream is next rebuilt or removed, for example by new sender
// parameters. Null for an unknown SSRC or an entry without a stream.
const VideoSendStream* VideoSendChannel::stream(uint32_t ssrc) const {
    const SendStream* entry = Find(ssrc);
    return entry == nullptr ? nullptr : entry->stream;
}

RtpParameters VideoSendChannel::GetRtpSendParameters(uint32_t ssrc) const {
    const SendStream* entry = Find(ssrc);
    if (entry == nullptr) return {};
    RtpParameters parameters;
    // One encoding per layer, in layer order, which is the order SetRtpSendParameters expects
    // back. All report the same `active`, since the entry has a single switch.
    for (const VideoSendStream::Layer& layer : entry->layers) {
        RtpEncodingParameters encoding;
        encoding.ssrc = layer.ssrc;
        encoding.active = entry->active;
        parameters.encodings.push_back(encoding);
    }
    parameters.header_extensions = extensions_;
    parameters.degradation_preference = entry->degradation_preference;
    return parameters;
}

RTCError VideoSendChannel::SetRtpSendParameters(uint32_t ssrc, const RtpParameters& parameters,
                                                SetParametersCallback callback) {
    // The checks run in order and the first failure decides the error. Nothing is stored unless
    // all of them pass.
    RTCError error;
    SendStream* entry = Find(ssrc);
    // True when the layers disagree: on, on, off is mixed, while off, off is not. It is a lambda
    // so that it runs only once the earlier checks have passed.
    const auto mixed = [&] {
        return std::any_of(parameters.encodings.begin(), parameters.encodings.end(),
                           [&](const RtpEncodingParameters& e) {
                               return e.active != parameters.encodings.front().active;
                           });
    };
    if (entry == nullptr) {
        // The size check must come before std::equal, which reads as many layers as there are
        // encodings.
        error = RTCError(RTCErrorType::INVALID_PARAMETER, "No video send stream with that SSRC");
    } else if (parameters.encodings.size() != entry->layers.size()) {
        error = RTCError(RTCErrorType::INVALID_MODIFICATION,
                         "Video has one encoding per simulcast layer");
    } else if (!std::equal(parameters.encodings.begin(), parameters.encodings.end(),
                           entry->layers.begin(),
                           [](const RtpEncodingParameters& e, const VideoSendStream::Layer& l) {
                               // An encoding may leave out its SSRC; one that is given must equal
                               // the SSRC of the layer at the same position.
                               return !e.ssrc || *e.ssrc == l.ssrc;
                           })) {
        error = RTCError(RTCErrorType::INVALID_MODIFICATION, "The SSRC of an encoding is fixed");
    } else if (std::any_of(parameters.encodings.begin(), parameters.encodings.end(),
                           [](const RtpEncodingParameters& e) { return e.max_bitrate_bps; })) {
        error = RTCError(RTCErrorType::UNSUPPORTED_PARAMETER,
                         "Video layers follow the stream's rate table, not a fixed maximum");
    } else if (mixed()) {
        error = RTCError(RTCErrorType::UNSUPPORTED_PARAMETER,
                         "The layers of a video stream are switched on and off together");
    } else {
        entry->active = parameters.encodings.front().active;
        entry->degradation_preference = parameters.degradation_preference;
        UpdateSending(*entry);
    }
    // Runs last, after the new state is in effect, and on failures too. The caller gets the same
    // result as return value.
    if (callback) std::move(callback)(error);
    return error;
}

void VideoSendChannel::SetEncoderToPacketizerFrameTransformer(
    uint32_t ssrc, scoped_refptr<FrameTransformerInterface> transformer) {
    SendStream* entry = Find(ssrc);
    // Find also accepts SSRCs that are not layers, such as those of retransmissions, so the layers
    // are checked separately.
    const bool layer = entry != nullptr && std::any_of(entry->layers.begin(), entry->layers.end(),
                                                       [ssrc](const VideoSendStream::Layer& l) {
                                                           return l.ssrc == ssrc;
                                                       });
    if (!layer) {
        RTC_LOG(LS_WARNING) << "No video layer sends on SSRC " << ssrc << " for a transformer";
        return;
    }
    if (transformer) {
        entry->transformers[ssrc] = transformer;
    } else {
        entry->transformers.erase(ssrc);
    }
    // A null transformer is passed on too, so the running stream drops its old one. The entry took
    // its copy above because this line moves the pointer.
    if (entry->stream != nullptr) entry->stream->SetFrameTransformer(ssrc, std::move(transformer));
}

VideoReceiveChannel::VideoReceiveChannel(const Environment& env, Call* call,
                                         const MediaConfig& /*config*/,
                                         const VideoOptions& /*options*/,
                                         const CryptoOptions& /*crypto_options*/,
                                         VideoDecoderFactory* decoder_factory)
    : env_(env), call_(call), decoder_factory_(decoder_factory) {}

VideoReceiveChannel::~VideoReceiveChannel() {
    for (auto& [ssrc, entry] : streams_) DestroyStream(entry);
}

void VideoReceiveChannel::SetInterface(Transport* transport) {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    transport_ = transport;
}

// This side sends no media, only the RTCP that its streams produce.
bool VideoReceiveChannel::SendRtp(std::span<const uint8_t>, const RtpPacketOptions&) {
    return false;
}

bool VideoReceiveChannel::SendRtcp(std::span<const uint8_t> packet) {
    std::lock_guard<std::mutex> lock(transport_mutex_);
    return transport_ != nullptr && transport_->SendRtcp(packet);
}

// The SSRC whose media is received. With SSRCs 1, 2, 3 and a simulcast group of 2, 3 it is 2;
// without such a group it is the first, 1.
uint32_t VideoReceiveChannel::MainSsrc(const StreamParams& stream) {
    for (const SsrcGroup& group : stream.ssrc_groups) {
        if (group.has_semantics(kSimSsrcGroupSemantics) && !group.ssrcs.empty()) {
            return group.ssrcs.front();
        }
    }
    return stream.first_ssrc();
}

bool VideoReceiveChannel::SetReceiverParameters(const MediaReceiverParameters& parameters) {
    // Extensions are applied to each packet in OnPacketReceived and are not part of a stream's
    // config, so a change in them alone takes effect here without a rebuild.
    extensions_ = RtpHeaderExtensionMap(parameters.extensions);
    if (parameters.codecs == codecs_ && parameters.rtcp_reduced_size == rtcp_reduced_size_) {
        return true;
    }
    codecs_ = parameters.codecs;
    rtcp_reduced_size_ = parameters.rtcp_reduced_size;
    VideoReceiveStream::Config probe;
    // Tried only for the warning. Unlike the sending side, the parameters are accepted even when
    // no codec can be decoded.
    VideoReceiveStream::SetCodecs(codecs_, decoder_factory_, probe);
    if (probe.decoders.empty() && !codecs_.empty()) {
        RTC_LOG(LS_WARNING) << "None of the " << codecs_.size()
                            << " video receive codecs can be decoded";
    }
    for (auto& [ssrc, entry] : streams_) RecreateStream(entry);
    return true;
}

void VideoReceiveChannel::RecreateStream(ReceiveStream& entry) {
    DestroyStream(entry);
    // Without a decoder factory the entry is kept but never gets a stream, which is why other
    // methods test for null.
    if (decoder_factory_ == nullptr) return;
    VideoReceiveStream::Config config;
    config.remote_ssrc = entry.ssrc;
    config.rtx_ssrc = FidPartner(entry.ssrc, entry.params.ssrc_groups);
    config.local_ssrc = kReceiverReportSsrc;
    config.cname = entry.params.cname;
    VideoReceiveStream::SetCodecs(codecs_, decoder_factory_, config);
    config.decoder_factory = decoder_factory_;
    // Feedback from the stream goes out through this channel's SendRtcp.
    config.rtcp_send_transport = this;
    config.rtcp_reduced_size = rtcp_reduced_size_;
    config.env = env_;
    entry.stream = call_->CreateVideoReceiveStream(std::move(config));
    if (entry.transformer) entry.stream->SetFrameTransformer(entry.transformer);
    // While reception is off the new stream gets no sink; SetReceive attaches it later.
    if (receiving_) entry.stream->SetSink(entry.sink);
}

void VideoReceiveChannel::DestroyStream(ReceiveStream& entry) {
    if (entry.stream == nullptr) return;
    call_->DestroyVideoReceiveStream(entry.stream);
    entry.stream = nullptr;
}

VideoReceiveChannel::ReceiveStream* VideoReceiveChannel::Find(uint32_t ssrc) {
    for (auto& [first, entry] : streams_) {
        // The main SSRC is compared too, since it can come from a simulcast group and not from the
        // stream's SSRC list.
        if (entry.ssrc == ssrc || entry.params.has_ssrc(ssrc)) return &entry;
    }
    return nullptr;
}

const VideoReceiveChannel::ReceiveStream* VideoReceiveChannel::Find(uint32_t ssrc) const {
    return const_cast<VideoReceiveChannel*>(this)->Find(ssrc);
}

bool VideoReceiveChannel::AddRecvStream(const StreamParams& stream) {
    const uint32_t first = stream.first_ssrc();
    const uint32_t main = MainSsrc(stream);
    const bool taken = std::any_of(stream.ssrcs.begin(), stream.ssrcs.end(),
                                   [this](uint32_t s) { return s == 0 || Find(s) != nullptr; });
    if (first == 0 || main == 0 || taken) {
        RTC_LOG(LS_WARNING) << "Cannot add a video receive stream with SSRC " << main;
        return false;
    }
    // Stored under the first SSRC although the main one may differ, so that RemoveRecvStream can
    // work out the key from the params.
    ReceiveStream& entry = streams_[first];
    entry.params = stream;
    entry.ssrc = main;
    RecreateStream(entry);
    return true;
}

bool VideoReceiveChannel::RemoveRecvStream(uint32_t ssrc) {
    ReceiveStream* entry = Find(ssrc);
    if (entry == nullptr) return false;
    DestroyStream(*entry);
    // Read before the erase, which frees the entry it comes from.
    const uint32_t key = entry->params.first_ssrc();
    streams_.erase(key);
    return true;
}

void VideoReceiveChannel::SetReceive(bool receive) {
    if (receive == receiving_) return;
    receiving_ = receive;
    for (auto& [ssrc, entry] : streams_) {
        // Switching off only detaches the sinks. The streams stay in place, so switching on again
        // needs no rebuild.
        if (entry.stream != nullptr) entry.stream->SetSink(receiving_ ? entry.sink : nullptr);
    }
}

// The packet is taken by value because its extension map is replaced before the Call sees it.
void VideoReceiveChannel::OnPacketReceived(RtpPacketReceived packet) {
    // The transport's extension map may change on the network thread; ours only here.
    packet.IdentifyExtensions(&extensions_);
    call_->Receiver()->DeliverRtpPacket(MediaType::VIDEO, std::move(packet), nullptr);
}

void VideoReceiveChannel::SetDepacketizerToDecoderFrameTransformer(
    uint32_t ssrc, scoped_refptr<FrameTransformerInterface> transformer) {
    ReceiveStream* entry = Find(ssrc);
    if (entry == nullptr) {
        RTC_LOG(LS_WARNING) << "No video receive stream with SSRC " << ssrc << " for a transformer";
        return;
    }
    // Kept even when there is no stream yet, for RecreateStream to apply. Null removes the
    // transformer.
    entry->transformer = transformer;
    if (entry->stream != nullptr) entry->stream->SetFrameTransformer(std::move(transformer));
}

bool VideoReceiveChannel::SetSink(uint32_t ssrc, VideoSinkInterface<VideoFrame>* sink) {
    ReceiveStream* entry = Find(ssrc);
    if (entry == nullptr) {
        RTC_LOG(LS_WARNING) << "No video receive stream with SSRC " << ssrc << " for a sink";
        return false;
    }
    // Remembered even while reception is off; SetReceive or a rebuild connects it then. A null
    // sink disconnects the current one.
    entry->sink = sink;
    if (entry->stream != nullptr && receiving_) entry->stream->SetSink(sink);
    return true;
}

// As on the sending side, the pointer must not be kept across a rebuild or removal.
const VideoReceiveStream* VideoReceiveChannel::stream(uint32_t ssrc) const {
    const ReceiveStream* entry = Find(ssrc);
    return entry == nullptr ? nullptr : entry->stream;
}

}  // namespace webrtc
