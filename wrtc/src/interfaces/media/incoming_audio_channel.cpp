/*
 * Receives one remote audio stream, identified by its SSRC, and passes the audio to a weakly held
 * sink. The constructor does the whole setup in order: create the voice channel, attach the
 * transport, apply a receive-only local and a send-only remote description, enable, then install
 * the sink and the optional frame transformer. Work on the receive channel runs in blocking calls
 * on the worker thread, while the transport is attached with the network thread. The destructor
 * disables and detaches before it destroys the channel.
 */
#include <wrtc/interfaces/media/channels/incoming_audio_channel.hpp>

#include <utility>

#include <wrtc/interfaces/media/raw_audio_sink.hpp>
#include <wrtc/interfaces/media/remote_sink_forwarding.hpp>

#include "channel_setup.hpp"
#include "kit/base/time_utils.h"

namespace wrtc::interfaces::media::channels {
namespace {

// The jitter buffer holds at least this much audio, and catches up quickly after a burst.
constexpr int kJitterBufferMinDelayMs = 50;

}  // namespace

IncomingAudioChannel::IncomingAudioChannel(
    webrtc::Call* call, ChannelManager* channelManager, webrtc::RtpTransport* rtpTransport,
    const models::MediaContent& content, utils::SafeThread& workerThread,
    utils::SafeThread& networkThread, std::weak_ptr<RemoteAudioSink> sink,
    const FrameTransformer::PayloadKinds& payloadKinds, E2EEncryptor* encryptor,
    const AudioLevelCallback& onAudioLevel)
    : ssrcValue(content.ssrc),
      workerThread(workerThread),
      networkThread(networkThread),
      activity(webrtc::TimeMillis()) {
    webrtc::AudioOptions options;
    options.audio_jitter_buffer_fast_accelerate = true;
    options.audio_jitter_buffer_min_delay_ms = kJitterBufferMinDelayMs;
    const std::string mid = ssrc_mid(ssrcValue);
    channel = require_channel(channelManager->create_voice_channel(
                                  call, webrtc::MediaConfig(), mid, false,
                                  channel_crypto_options(), options),
                              "incoming audio");
    attach_transport(*channel, rtpTransport, networkThread, true);

    std::vector<webrtc::Codec> codecs;
    // Only the first payload type is used. With an empty list both descriptions are built without
    // a codec.
    if (!content.payloadTypes.empty()) codecs.push_back(audio_codec_of(content.payloadTypes.front()));
    using Direction = webrtc::RtpTransceiverDirection;
    const auto local = make_description<webrtc::AudioContentDescription>(
        content.rtpExtensions, codecs, Direction::kRecvOnly);
    auto remote = make_description<webrtc::AudioContentDescription>(content.rtpExtensions, codecs,
                                                                    Direction::kSendOnly);
    // The stream goes into the remote description because the other side is the sender that owns
    // this SSRC.
    webrtc::StreamParams stream;
    stream.ssrcs = {ssrcValue};
    stream.set_stream_ids({mid});
    remote->AddStream(std::move(stream));
    apply_contents(*channel, *local, *remote, workerThread);
    channel->Enable(true);

    FrameTransformer::LevelObserver levelObserver;
    if (onAudioLevel) {
        // The SSRC and the callback are captured by value, so the observer does not depend on this
        // object's lifetime.
        levelObserver = [onAudioLevel, ssrc = ssrcValue](uint8_t level, bool voice) {
            onAudioLevel(ssrc, level, voice);
        };
    }
    workerThread.BlockingCall([&] {
        auto rawSink = std::make_unique<RawAudioSink>();
        // The callback is set before the sink is handed over below, since ownership then passes to
        // the receive channel.
        rawSink->set_remote_audio_sink(ssrcValue, forward_to(std::move(sink)));
        webrtc::VoiceMediaReceiveChannelInterface* receive = channel->voice_media_receive_channel();
        if (encryptor != nullptr) {
            receive->SetDepacketizerToDecoderFrameTransformer(
                ssrcValue, webrtc::make_ref_counted<FrameTransformer>(
                               false, encryptor, content.userId, payloadKinds, nullptr,
                               levelObserver));
        }
        receive->SetRawAudioSink(ssrcValue, std::move(rawSink));
    });
}

IncomingAudioChannel::~IncomingAudioChannel() {
    // Teardown reverses the setup: stop the channel, take it off the transport, then clear the raw
    // sink and free the channel on the worker thread.
    channel->Enable(false);
    attach_transport(*channel, nullptr, networkThread);
    workerThread.BlockingCall([&] {
        channel->voice_media_receive_channel()->SetRawAudioSink(ssrcValue, nullptr);
        channel.reset();
    });
}

void IncomingAudioChannel::update_activity() { activity = webrtc::TimeMillis(); }

}  // namespace wrtc::interfaces::media::channels
