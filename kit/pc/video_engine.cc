/*
 * Turns the formats of the encoder and decoder factories into numbered codec lists, and makes the
 * channels that use those factories. All the numbering happens once, in the constructor: Number
 * gives each distinct codec a pair of payload types across both directions, then ListFor builds
 * each direction's list from that shared table. The engine owns the factories and lends raw
 * pointers to its channels, so it must outlive them.
 */
#include "kit/pc/video_engine.h"

#include <algorithm>
#include <string>

#include "kit/base/logging.h"
#include "kit/media_base/media_constants.h"
#include "kit/pc/video_media_channel.h"
#include "kit/rtp/rtp_extension.h"

namespace webrtc {
namespace {

void AddDefaultFeedback(Codec& codec) {
    codec.AddFeedbackParam(FeedbackParam(kRtcpFbParamRemb));
    codec.AddFeedbackParam(FeedbackParam(kRtcpFbParamTransportCc));
    codec.AddFeedbackParam(FeedbackParam(kRtcpFbParamCcm, kRtcpFbCcmParamFir));
    codec.AddFeedbackParam(FeedbackParam(kRtcpFbParamNack));
    codec.AddFeedbackParam(FeedbackParam(kRtcpFbParamNack, kRtcpFbNackParamPli));
}

// A codec with its own payload type in codec.id, plus the one kept for its retransmissions.
struct Numbered {
    Codec codec;
    int rtx_payload_type;
};

// Numbers every distinct codec of both lists once, in order.
std::vector<Numbered> Number(const std::vector<SdpVideoFormat>& send,
                             const std::vector<SdpVideoFormat>& recv, PayloadTypePicker& picker) {
    std::vector<Numbered> numbered;
    std::vector<SdpVideoFormat> all = send;
    all.insert(all.end(), recv.begin(), recv.end());
    for (const SdpVideoFormat& format : all) {
        Codec codec = CreateVideoCodec(format);
        // A format in both lists, or twice in one, keeps its first numbers. Sending A, B and
        // receiving B, C yields three entries, with B numbered once.
        if (std::any_of(numbered.begin(), numbered.end(),
                        [&](const Numbered& n) { return n.codec.Matches(codec); })) {
            continue;
        }
        // Both numbers are taken before either is tested, so a codec is listed with its
        // retransmission type or not at all. With a single number left, the codec is dropped.
        const std::optional<int> payload_type = picker.Take();
        const std::optional<int> rtx_payload_type = picker.Take();
        if (!payload_type || !rtx_payload_type) {
            RTC_LOG(LS_WARNING) << "No payload type left for video codec " << format.ToString()
                                << " and the codecs after it";
            break;
        }
        codec.id = *payload_type;
        numbered.push_back({std::move(codec), *rtx_payload_type});
    }
    return numbered;
}

// Keeps the order of `formats` and looks up the numbers by matching, so the result holds only
// codecs that Number had room for.
std::vector<Codec> ListFor(const std::vector<SdpVideoFormat>& formats,
                           const std::vector<Numbered>& numbered) {
    std::vector<Codec> codecs;
    for (const SdpVideoFormat& format : formats) {
        Codec codec = CreateVideoCodec(format);
        const auto it = std::find_if(numbered.begin(), numbered.end(),
                                     [&](const Numbered& n) { return n.codec.Matches(codec); });
        if (it == numbered.end()) continue;  // out of payload types
        // Without this, a factory that repeats a format would list the same payload type twice.
        if (std::any_of(codecs.begin(), codecs.end(),
                        [&](const Codec& listed) { return listed.Matches(codec); })) {
            continue;
        }
        // The codec is built from this direction's own format; only the number comes from the
        // shared table.
        codec.id = it->codec.id;
        AddDefaultFeedback(codec);
        codecs.push_back(std::move(codec));
        // The retransmission codec directly follows the codec it refers to, so a list has two
        // entries per usable format.
        codecs.push_back(CreateVideoRtxCodec(it->rtx_payload_type, it->codec.id));
    }
    return codecs;
}

}  // namespace

VideoEngine::VideoEngine(std::unique_ptr<VideoEncoderFactory> encoder_factory,
                         std::unique_ptr<VideoDecoderFactory> decoder_factory,
                         PayloadTypePicker payload_types)
    : encoder_factory_(std::move(encoder_factory)), decoder_factory_(std::move(decoder_factory)) {
    // Reads the members, since the parameters were moved from in the initializer list. A missing
    // factory counts as one with no formats and leaves its list empty.
    const std::vector<SdpVideoFormat> send =
        encoder_factory_ ? encoder_factory_->GetSupportedFormats() : std::vector<SdpVideoFormat>{};
    const std::vector<SdpVideoFormat> recv =
        decoder_factory_ ? decoder_factory_->GetSupportedFormats() : std::vector<SdpVideoFormat>{};
    const std::vector<Numbered> numbered = Number(send, recv, payload_types);
    send_codecs_ = ListFor(send, numbered);
    recv_codecs_ = ListFor(recv, numbered);
}

VideoEngine::~VideoEngine() = default;

std::unique_ptr<VideoMediaSendChannelInterface> VideoEngine::CreateSendChannel(
    const Environment& env, Call* call, const MediaConfig& config, const VideoOptions& options,
    const CryptoOptions& crypto_options, VideoBitrateAllocatorFactory* bitrate_allocator_factory) {
    // Without an encoder factory there is nothing to send with, so callers must be ready for null.
    // Receiving depends on the decoder factory alone in the same way.
    if (call == nullptr || !encoder_factory_) return nullptr;
    return std::make_unique<VideoSendChannel>(env, call, config, options, crypto_options,
                                              encoder_factory_.get(), bitrate_allocator_factory);
}

std::unique_ptr<VideoMediaReceiveChannelInterface> VideoEngine::CreateReceiveChannel(
    const Environment& env, Call* call, const MediaConfig& config, const VideoOptions& options,
    const CryptoOptions& crypto_options) {
    if (call == nullptr || !decoder_factory_) return nullptr;
    return std::make_unique<VideoReceiveChannel>(env, call, config, options, crypto_options,
                                                 decoder_factory_.get());
}

std::vector<RtpHeaderExtensionCapability> VideoEngine::GetRtpHeaderExtensions() const {
    // The list doesn't depend on the factories: an engine that can only receive reports the same
    // three extensions.
    return {
        {RtpExtension::kAbsSendTimeUri, 2},
        {RtpExtension::kTransportSequenceNumberUri, 3},
        {RtpExtension::kVideoRotationUri, 13},
    };
}

}  // namespace webrtc
