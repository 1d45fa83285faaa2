/*
 * Carries the Opus audio of a media section in both directions on a Call. Each channel keeps one
 * entry per stream, keyed by its first SSRC, and the entry outlives the Call's stream: when the
 * negotiated parameters change, the stream is destroyed and made again from what the entry and the
 * channel remember. Captured audio goes from the source through the entry's sink into the send
 * stream, whose packets come back to the channel as its transport. Received packets go to the
 * Call's receiver, and the decoded audio to the playout mixer and an optional raw sink.
 */
#include "kit/pc/voice_media_channel.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "kit/audio/audio_encoder_opus.h"
#include "kit/base/logging.h"

namespace webrtc {
namespace {

// The name matches in any letter case but must have the full length: "OPUS" passes, "opusx" does
// not. The `- 1` leaves out the constant's terminating null. Only the codec's side is lowered, so
// the constant must be lower case.
bool IsOpus(const Codec& codec) {
    return codec.type == Codec::Type::kAudio && codec.clockrate == 48000 &&
           std::equal(codec.name.begin(), codec.name.end(), std::begin(kOpusCodecName),
                      std::end(kOpusCodecName) - 1, [](char a, char b) {
                          // std::tolower is undefined for negative values, which a plain char can
                          // hold, hence the cast.
                          return std::tolower(static_cast<unsigned char>(a)) == b;
                      });
}

// The list's order decides: with two Opus entries, the earlier one gives the payload type and
// parameters.
std::optional<Codec> FirstOpus(const std::vector<Codec>& codecs) {
    for (const Codec& codec : codecs) {
        if (IsOpus(codec)) return codec;
    }
    return std::nullopt;
}

}  // namespace

// Forwards a source's audio to a send stream, and notices when the source goes away so that
// the channel never touches it again.
class VoiceSendChannel::SourceSink : public AudioSource::Sink {
public:
    void OnData(const void* audio_data, int bits_per_sample, int sample_rate,
                size_t number_of_channels, size_t number_of_frames,
                std::optional<int64_t> absolute_capture_timestamp_ms) override {
        // The lock is held for the whole delivery, so a set_stream(nullptr) from another thread
        // waits until the stream is done with this audio. Audio that comes while there is no
        // stream is dropped.
        std::lock_guard<std::mutex> lock(mutex_);
        if (stream_ != nullptr) {
            stream_->OnData(audio_data, bits_per_sample, sample_rate, number_of_channels,
                            number_of_frames, absolute_capture_timestamp_ms);
        }
    }
    // Only the source is forgotten; the stream stays, ready for the next source given to
    // SetAudioSend.
    void OnClose() override {
        std::lock_guard<std::mutex> lock(mutex_);
        source_ = nullptr;
    }

    // The source this sink is attached to, if it still exists.
    AudioSource* source() {
        std::lock_guard<std::mutex> lock(mutex_);
        return source_;
    }
    void set_source(AudioSource* source) {
        std::lock_guard<std::mutex> lock(mutex_);
        source_ = source;
    }
    // Once this returns, no delivery to the former stream is running or can begin, which is what
    // lets DestroyStream free it.
    void set_stream(AudioSendStream* stream) {
        std::lock_guard<std::mutex> lock(mutex_);
        stream_ = stream;
    }

private:
    std::mutex mutex_;
    AudioSource* source_ = nullptr;
    AudioSendStream* stream_ = nullptr;
};

// Lives behind a unique_ptr because the source keeps a pointer to `sink`, whose address must not
// change. What is set here survives a remade stream and is applied to the next one.
struct VoiceSendChannel::SendStream {
    StreamParams params;
    // Made and destroyed through the Call; null until an Opus codec has been negotiated.
    AudioSendStream* stream = nullptr;
    SourceSink sink;
    // Muting leaves the stream running, while `active` decides whether it is started at all.
    bool muted = false;
    bool active = true;
    // Each stream made for this entry gets this same switch, so a transformer can be set before
    // there is a stream and stays when the stream is remade.
    scoped_refptr<FrameTransformerSwitch> transformer = make_ref_counted<FrameTransformerSwitch>();
};

VoiceSendChannel::VoiceSendChannel(Call* call, const MediaConfig& /*config*/,
                                   const AudioOptions& /*options*/,
                                   const CryptoOptions& /*crypto_options*/)
    : call_(call) {}

VoiceSendChannel::~VoiceSendChannel() {
    for (auto& [ssrc, entry] : streams_) {
        // The source must let go of the sink before the entry that contains it is freed. A source
        // that has closed reads as null here and is not touched.
        if (AudioSource* source = entry->sink.source()) source->SetSink(nullptr);
        DestroyStream(*entry);
    }
}

bool VoiceSendChannel::SendRtp(std::span<const uint8_t> packet, const RtpPacketOptions& options) {
    return transport_ != nullptr && transport_->SendRtp(packet, options);
}

bool VoiceSendChannel::SendRtcp(std::span<const uint8_t> packet) {
    return transport_ != nullptr && transport_->SendRtcp(packet);
}

bool VoiceSendChannel::SetSenderParameters(const MediaSenderParameters& parameters) {
    std::optional<Codec> codec = FirstOpus(parameters.codecs);
    // A refusal leaves the former codec, extensions and limit in force, and the streams running.
    if (!codec) {
        RTC_LOG(LS_WARNING) << "No Opus among the " << parameters.codecs.size()
                            << " send codecs: nothing can be sent";
        return false;
    }
    // Remaking a stream interrupts its audio, so parameters that change nothing return early. On
    // the first successful call `send_codec_` is still empty, so the comparison fails and the
    // streams get made.
    if (codec == send_codec_ && parameters.extensions == extensions_ &&
        parameters.max_bandwidth_bps == max_bandwidth_bps_) {
        return true;
    }
    // All three are stored before the loop because RecreateStream reads them from the channel.
    send_codec_ = std::move(codec);
    extensions_ = parameters.extensions;
    max_bandwidth_bps_ = parameters.max_bandwidth_bps;
    for (auto& [ssrc, entry] : streams_) RecreateStream(*entry);
    return true;
}

void VoiceSendChannel::RecreateStream(SendStream& entry) {
    // The old stream goes first, since the new one takes over its SSRC.
    DestroyStream(entry);
    // Without a codec the entry just waits; SetSenderParameters comes back here for every entry.
    if (!send_codec_) return;
    const OpusSendSettings settings = OpusSendSettings::FromCodec(*send_codec_);
    AudioSendStream::Config config;
    config.ssrc = entry.params.first_ssrc();
    config.extensions = extensions_;
    config.cname = entry.params.cname;
    config.payload_type = send_codec_->id;
    config.codec = settings;
    // The default rate counts per channel, so stereo gets twice that of mono. A positive bandwidth
    // limit can only lower the result: a limit of 20000 wins over any larger product, while zero
    // or a negative value sets no limit.
    config.bitrate_bps = AudioEncoderOpusConfig::kDefaultBitrateBps * settings.num_channels;
    if (max_bandwidth_bps_ > 0)
        config.bitrate_bps = std::min(config.bitrate_bps, max_bandwidth_bps_);
    config.transport = this;
    config.frame_transformer = entry.transformer;
    entry.stream = call_->CreateAudioSendStream(std::move(config));
    // The mute state is set before the sink is connected, so that no audio from the source enters
    // a muted entry's new stream unmuted.
    entry.stream->SetMuted(entry.muted);
    entry.sink.set_stream(entry.stream);
    UpdateSending(entry);
}

void VoiceSendChannel::DestroyStream(SendStream& entry) {
    // Makes a second call harmless, and covers entries that never had a stream.
    if (entry.stream == nullptr) return;
    // No more audio into it from the source's thread once this returns.
    entry.sink.set_stream(nullptr);
    call_->DestroyAudioSendStream(entry.stream);
    entry.stream = nullptr;
}

void VoiceSendChannel::UpdateSending(SendStream& entry) {
    if (entry.stream == nullptr) return;
    // Both switches must be on: a stream set inactive stays stopped when the channel starts
    // sending, and an active one waits for SetSend(true).
    if (sending_ && entry.active) {
        entry.stream->Start();
    } else {
        entry.stream->Stop();
    }
}

bool VoiceSendChannel::AddSendStream(const StreamParams& stream) {
    const uint32_t ssrc = stream.first_ssrc();
    // Zero is no usable SSRC, and a second entry under the same key would clash with the first.
    if (ssrc == 0 || streams_.contains(ssrc)) {
        RTC_LOG(LS_WARNING) << "Cannot add a voice send stream with SSRC " << ssrc;
        return false;
    }
    auto entry = std::make_unique<SendStream>();
    entry->params = stream;
    // The reference is taken before the pointer moves into the map; the object itself stays where
    // it is.
    SendStream& added = *entry;
    streams_.emplace(ssrc, std::move(entry));
    RecreateStream(added);
    return true;
}

bool VoiceSendChannel::RemoveSendStream(uint32_t ssrc) {
    auto it = streams_.find(ssrc);
    if (it == streams_.end()) return false;
    // Same order as in the destructor: source detached, stream destroyed, and only then the entry
    // with its sink erased.
    if (AudioSource* source = it->second->sink.source()) source->SetSink(nullptr);
    DestroyStream(*it->second);
    streams_.erase(it);
    return true;
}

void VoiceSendChannel::SetSend(bool send) {
    // Remembered for streams made later too, as RecreateStream ends with UpdateSending.
    sending_ = send;
    for (auto& [ssrc, entry] : streams_) UpdateSending(*entry);
}

bool VoiceSendChannel::SetAudioSend(uint32_t ssrc, bool enable, const AudioOptions* /*options*/,
                                    AudioSource* source) {
    auto it = streams_.find(ssrc);
    if (it == streams_.end()) {
        RTC_LOG(LS_WARNING) << "No voice send stream with SSRC " << ssrc;
        return false;
    }
    SendStream& entry = *it->second;
    // Disabling only mutes: the source stays attached unless `source` differs as well. The flag is
    // kept even without a stream, and RecreateStream applies it.
    entry.muted = !enable;
    if (entry.stream != nullptr) entry.stream->SetMuted(entry.muted);
    AudioSource* current = entry.sink.source();
    if (current != source) {
        if (current != nullptr) current->SetSink(nullptr);
        // Recorded before the source learns of the sink: an OnClose arriving right after SetSink
        // then clears this pointer, instead of being overwritten by it.
        entry.sink.set_source(source);
        if (source != nullptr) source->SetSink(&entry.sink);
    }
    return true;
}

const AudioSendStream* VoiceSendChannel::stream(uint32_t ssrc) const {
    auto it = streams_.find(ssrc);
    // Null means either an unknown SSRC or an entry still without a codec.
    return it == streams_.end() ? nullptr : it->second->stream;
}

RtpParameters VoiceSendChannel::GetRtpSendParameters(uint32_t ssrc) const {
    auto it = streams_.find(ssrc);
    // An unknown SSRC gives parameters without encodings, which SetRtpSendParameters would refuse.
    if (it == streams_.end()) return {};
    RtpParameters parameters;
    RtpEncodingParameters encoding;
    encoding.ssrc = ssrc;
    encoding.active = it->second->active;
    parameters.encodings.push_back(encoding);
    parameters.header_extensions = extensions_;
    return parameters;
}

RTCError VoiceSendChannel::SetRtpSendParameters(uint32_t ssrc, const RtpParameters& parameters,
                                                SetParametersCallback callback) {
    // The first check that fails decides the error, and nothing is changed then. On success only
    // `active` is taken over; other fields, such as the header extensions, are ignored. An
    // encoding without an SSRC is accepted as meaning this stream.
    RTCError error;
    auto it = streams_.find(ssrc);
    if (it == streams_.end()) {
        error = RTCError(RTCErrorType::INVALID_PARAMETER, "No voice send stream with that SSRC");
    } else if (parameters.encodings.size() != 1) {
        error = RTCError(RTCErrorType::INVALID_MODIFICATION, "Audio has exactly one encoding");
    } else if (parameters.encodings[0].ssrc && *parameters.encodings[0].ssrc != ssrc) {
        error = RTCError(RTCErrorType::INVALID_MODIFICATION, "The SSRC of an encoding is fixed");
    } else if (parameters.encodings[0].max_bitrate_bps) {
        error = RTCError(RTCErrorType::UNSUPPORTED_PARAMETER,
                         "Audio follows the congestion controller's share, not a fixed maximum");
    } else {
        it->second->active = parameters.encodings[0].active;
        UpdateSending(*it->second);
    }
    // The callback runs before the method returns, on success and failure alike, with the same
    // result. It is moved from, so it can be called just this once.
    if (callback) std::move(callback)(error);
    return error;
}

void VoiceSendChannel::SetEncoderToPacketizerFrameTransformer(
    uint32_t ssrc, scoped_refptr<FrameTransformerInterface> transformer) {
    auto it = streams_.find(ssrc);
    if (it == streams_.end()) {
        RTC_LOG(LS_WARNING) << "No voice send stream with SSRC " << ssrc << " for a transformer";
        return;
    }
    // Goes into the entry's switch, so the stream need not be remade.
    it->second->transformer->Set(std::move(transformer));
}

VoiceReceiveChannel::VoiceReceiveChannel(Call* call, const MediaConfig& /*config*/,
                                         const AudioOptions& options,
                                         const CryptoOptions& /*crypto_options*/)
    : call_(call), options_(options) {}

VoiceReceiveChannel::~VoiceReceiveChannel() {
    for (auto& [ssrc, entry] : streams_) DestroyStream(entry);
}

// The receive side sends only RTCP, such as its receiver reports.
bool VoiceReceiveChannel::SendRtp(std::span<const uint8_t>, const RtpPacketOptions&) {
    return false;
}

bool VoiceReceiveChannel::SendRtcp(std::span<const uint8_t> packet) {
    return transport_ != nullptr && transport_->SendRtcp(packet);
}

bool VoiceReceiveChannel::SetReceiverParameters(const MediaReceiverParameters& parameters) {
    std::optional<Codec> codec = FirstOpus(parameters.codecs);
    // Not a failure: the method still returns true, and existing streams are taken down below
    // until a later list has Opus. An empty list does the same without a warning.
    if (!codec && !parameters.codecs.empty()) {
        RTC_LOG(LS_WARNING) << "No Opus among the " << parameters.codecs.size()
                            << " receive codecs: nothing can be decoded";
    }
    // Extensions are looked up per packet in OnPacketReceived, so a change of them alone needs no
    // new streams.
    extensions_ = RtpHeaderExtensionMap(parameters.extensions);
    if (codec == receive_codec_) return true;
    receive_codec_ = std::move(codec);
    for (auto& [ssrc, entry] : streams_) RecreateStream(entry);
    return true;
}

void VoiceReceiveChannel::RecreateStream(ReceiveStream& entry) {
    DestroyStream(entry);
    if (!receive_codec_) return;
    int stereo = 0;
    AudioReceiveStream::Config config;
    config.remote_ssrc = entry.params.first_ssrc();
    config.local_ssrc = kReceiverReportSsrc;
    config.cname = entry.params.cname;
    config.payload_type = receive_codec_->id;
    // Mono unless the codec's parameters say stereo=1: with stereo=0 or no such parameter this
    // gives 1, whatever channel count the codec itself announces.
    config.num_channels = receive_codec_->GetParam("stereo", &stereo) && stereo == 1 ? 2 : 1;
    config.jitter_buffer_min_delay_ms = options_.audio_jitter_buffer_min_delay_ms.value_or(0);
    config.jitter_buffer_fast_accelerate =
        options_.audio_jitter_buffer_fast_accelerate.value_or(false);
    config.rtcp_send_transport = this;
    config.frame_transformer = entry.transformer;
    entry.stream = call_->CreateAudioReceiveStream(std::move(config));
    // The entry owns the sink and the stream only borrows it, so a remade stream is given the same
    // one again.
    entry.stream->SetSink(entry.sink.get());
    // A stream made while playout is off is left out of the mixer; SetReceive(true) adds it later.
    if (playout_ && call_->audio_state()) call_->audio_state()->AddReceivingStream(entry.stream);
}

void VoiceReceiveChannel::DestroyStream(ReceiveStream& entry) {
    if (entry.stream == nullptr) return;
    // The Call takes it out of the playout mixer before it goes.
    call_->DestroyAudioReceiveStream(entry.stream);
    entry.stream = nullptr;
}

bool VoiceReceiveChannel::AddRecvStream(const StreamParams& stream) {
    const uint32_t ssrc = stream.first_ssrc();
    if (ssrc == 0 || streams_.contains(ssrc)) {
        RTC_LOG(LS_WARNING) << "Cannot add a voice receive stream with SSRC " << ssrc;
        return false;
    }
    ReceiveStream& entry = streams_[ssrc];
    entry.params = stream;
    // Made before RecreateStream, which passes it to the stream's config.
    entry.transformer = make_ref_counted<FrameTransformerSwitch>();
    RecreateStream(entry);
    return true;
}

bool VoiceReceiveChannel::RemoveRecvStream(uint32_t ssrc) {
    auto it = streams_.find(ssrc);
    if (it == streams_.end()) return false;
    // The stream still points at the entry's sink, so it has to go before the entry does.
    DestroyStream(it->second);
    streams_.erase(it);
    return true;
}

void VoiceReceiveChannel::SetReceive(bool receive) {
    // Keeps a repeated call from adding the same stream to the mixer twice.
    if (receive == playout_) return;
    // Stored even when there is no audio state, and read by RecreateStream for streams made later.
    playout_ = receive;
    const scoped_refptr<AudioState>& state = call_->audio_state();
    if (!state) return;
    for (auto& [ssrc, entry] : streams_) {
        // An entry without a codec has nothing to mix; RecreateStream adds its stream once there
        // is one.
        if (entry.stream == nullptr) continue;
        if (playout_) {
            state->AddReceivingStream(entry.stream);
        } else {
            state->RemoveReceivingStream(entry.stream);
        }
    }
}

void VoiceReceiveChannel::OnPacketReceived(RtpPacketReceived packet) {
    // The transport's extension map may change on the network thread; ours only here.
    packet.IdentifyExtensions(&extensions_);
    call_->Receiver()->DeliverRtpPacket(MediaType::AUDIO, std::move(packet), nullptr);
}

void VoiceReceiveChannel::SetDepacketizerToDecoderFrameTransformer(
    uint32_t ssrc, scoped_refptr<FrameTransformerInterface> transformer) {
    auto it = streams_.find(ssrc);
    if (it == streams_.end()) {
        RTC_LOG(LS_WARNING) << "No voice receive stream with SSRC " << ssrc << " for a transformer";
        return;
    }
    // The switch exists from AddRecvStream on, so this works before a codec is known.
    it->second.transformer->Set(std::move(transformer));
}

void VoiceReceiveChannel::SetRawAudioSink(uint32_t ssrc, std::unique_ptr<AudioSinkInterface> sink) {
    auto it = streams_.find(ssrc);
    if (it == streams_.end()) {
        RTC_LOG(LS_WARNING) << "No voice receive stream with SSRC " << ssrc << " for a sink";
        return;
    }
    ReceiveStream& entry = it->second;
    // SetSink returns once a frame being handed to the old sink is done with it.
    if (entry.stream != nullptr) entry.stream->SetSink(sink.get());
    // The assignment frees the old sink, so it must come after the stream has switched to the new
    // one. Without a stream the sink waits here for RecreateStream. A null sink ends the raw
    // output.
    entry.sink = std::move(sink);
}

const AudioReceiveStream* VoiceReceiveChannel::stream(uint32_t ssrc) const {
    auto it = streams_.find(ssrc);
    // As on the send side, null also stands for an entry whose codec is not known yet.
    return it == streams_.end() ? nullptr : it->second.stream;
}

}  // namespace webrtc
