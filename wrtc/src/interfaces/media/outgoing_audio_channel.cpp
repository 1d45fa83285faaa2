/*
 * Sends one local audio stream, encoded as Opus, from a source adapter that it does not own. The
 * constructor creates the voice channel, attaches the transport and applies a send-only local and
 * a receive-only remote description. It then connects the source through the same method that
 * later switches sending on and off, and finally prepares the send parameters and the optional
 * frame transformer on the worker thread.
 */
#include <wrtc/interfaces/media/channels/outgoing_audio_channel.hpp>

#include <algorithm>
#include <utility>

#include "channel_setup.hpp"

namespace wrtc::interfaces::media::channels {
namespace {

// The one codec this channel sends, matched exactly as the service names it.
constexpr char kOpus[] = "opus";

}  // namespace

OutgoingAudioChannel::OutgoingAudioChannel(
    webrtc::Call* call, ChannelManager* channelManager, webrtc::RtpTransport* rtpTransport,
    const models::MediaContent& content, utils::SafeThread& workerThread,
    utils::SafeThread& networkThread, webrtc::LocalAudioSinkAdapter* source,
    const FrameTransformer::PayloadKinds& payloadKinds, E2EEncryptor* encryptor,
    const FrameTransformer::LevelProvider& levelProvider)
    : ssrcValue(content.ssrc),
      workerThread(workerThread),
      networkThread(networkThread),
      source(source) {
    // The audio comes processed (or deliberately raw) from the media sources.
    webrtc::AudioOptions options;
    // Switched off explicitly, so that the channel does not process the audio a second time.
    options.echo_cancellation = false;
    options.auto_gain_control = false;
    options.noise_suppression = false;
    options.highpass_filter = false;
    channel = require_channel(channelManager->create_voice_channel(
                                  call, webrtc::MediaConfig(), ssrc_mid(ssrcValue), false,
                                  channel_crypto_options(), options),
                              "outgoing audio");
    attach_transport(*channel, rtpTransport, networkThread, false);

    std::vector<webrtc::Codec> codecs;
    const auto opus = std::find_if(content.payloadTypes.begin(), content.payloadTypes.end(),
                                   [](const models::PayloadType& p) { return p.name == kOpus; });
    // Other payload types are ignored. If none matches, the codec list stays empty and the setup
    // still runs.
    if (opus != content.payloadTypes.end()) codecs.push_back(audio_codec_of(*opus));
    using Direction = webrtc::RtpTransceiverDirection;
    auto local = make_description<webrtc::AudioContentDescription>(content.rtpExtensions, codecs,
                                                                   Direction::kSendOnly);
    // Here this side is the sender, so the stream with its SSRC belongs in the local description.
    webrtc::StreamParams stream;
    stream.ssrcs = {ssrcValue};
    local->AddStream(std::move(stream));
    const auto remote = make_description<webrtc::AudioContentDescription>(
        content.rtpExtensions, codecs, Direction::kRecvOnly);
    apply_contents(*channel, *local, *remote, workerThread);
    // Has to follow the descriptions: it addresses the send stream by SSRC, and that stream comes
    // from the local description.
    set_enabled(true);

    workerThread.BlockingCall([&] {
        webrtc::VoiceMediaSendChannelInterface* send = channel->voice_media_send_channel();
        webrtc::RtpParameters parameters = send->GetRtpSendParameters(ssrcValue);
        // A default encoding is added and written back only when the list is empty; existing
        // encodings are left as they are.
        if (parameters.encodings.empty()) {
            parameters.encodings.emplace_back();
            send->SetRtpSendParameters(ssrcValue, parameters, nullptr);
        }
        if (encryptor != nullptr) {
            send->SetEncoderToPacketizerFrameTransformer(
                ssrcValue, webrtc::make_ref_counted<FrameTransformer>(
                               true, encryptor, content.userId, payloadKinds, levelProvider,
                               nullptr));
        }
    });
}

// The channel is freed on the worker thread while the source pointer is still set. The source
// itself is only forgotten, not deleted, as it belongs to the caller.
OutgoingAudioChannel::~OutgoingAudioChannel() {
    channel->Enable(false);
    attach_transport(*channel, nullptr, networkThread);
    workerThread.BlockingCall([&] { channel.reset(); });
    source = nullptr;
}

// Switches both the channel and the SSRC's send state. The source is passed in either case, and
// the flag decides whether it is used.
void OutgoingAudioChannel::set_enabled(bool enabled) const {
    channel->Enable(enabled);
    workerThread.BlockingCall([&] {
        channel->voice_media_send_channel()->SetAudioSend(ssrcValue, enabled, nullptr, source);
    });
}

}  // namespace wrtc::interfaces::media::channels
