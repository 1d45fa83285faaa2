/*
 * Implements the steps that media channels share, from naming and codec choice to attachment and
 * content, each blocking step running on the thread that its caller passes in.
 */
#include "channel_setup.hpp"

#include <wrtc/interfaces/native_network_interface.hpp>
#include <wrtc/utils/exceptions.hpp>

namespace wrtc::interfaces::media::channels {

webrtc::CryptoOptions channel_crypto_options() {
    return NativeNetworkInterface::get_default_crypto_options();
}

// The text is unsigned, so 0x80000000 gives "2147483648".
std::string ssrc_mid(uint32_t ssrc) { return std::to_string(ssrc); }

webrtc::Codec audio_codec_of(const models::PayloadType& payloadType) {
    webrtc::Codec codec =
        webrtc::CreateAudioCodec(static_cast<int>(payloadType.id), payloadType.name,
                                 static_cast<int>(payloadType.clockrate), payloadType.channels);
    // Both parameters are set whatever the payload type says; only the id, name, clock rate,
    // channels and feedback come from it.
    codec.SetParam("useinbandfec", 1);
    codec.SetParam("ptime", 60);
    for (const models::FeedbackType& feedback : payloadType.feedbackTypes) {
        codec.AddFeedbackParam(webrtc::FeedbackParam(feedback.type, feedback.subtype));
    }
    return codec;
}

// Ownership passes straight through, so a create call can be wrapped in this one; what only fills
// in the message.
std::unique_ptr<webrtc::BaseChannel> require_channel(std::unique_ptr<webrtc::BaseChannel> channel,
                                                     const char* what) {
    if (!channel) throw RTCException(std::string("Failed to create the ") + what + " channel");
    return channel;
}

void attach_transport(webrtc::BaseChannel& channel, webrtc::RtpTransport* transport,
                      utils::SafeThread& networkThread, std::optional<bool> payloadTypeDemuxing) {
    networkThread.BlockingCall([&] {
        channel.SetRtpTransport(transport);
        // The transport lives on this thread: its demuxer is set here, not from the worker.
        if (transport != nullptr && payloadTypeDemuxing) {
            transport->SetActivePayloadTypeDemuxing(*payloadTypeDemuxing);
        }
    });
}

void apply_contents(webrtc::BaseChannel& channel, const webrtc::MediaContentDescription& local,
                    const webrtc::MediaContentDescription& remote, utils::SafeThread& workerThread) {
    workerThread.BlockingCall([&] {
        std::string error;
        // The local offer has to come first, since the remote description is applied as the answer
        // to it.
        channel.SetLocalContent(&local, webrtc::SdpType::kOffer, error);
        channel.SetRemoteContent(&remote, webrtc::SdpType::kAnswer, error);
    });
}

}  // namespace wrtc::interfaces::media::channels
