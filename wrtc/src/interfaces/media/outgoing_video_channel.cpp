/*
 * Sends one local video content, possibly as several simulcast layers, from an adapter that it
 * does not own. The static helpers turn the content into a codec list and into the set of SSRCs
 * whose frames are to be transformed. The constructor creates the channel, attaches the transport,
 * applies a send-only local and a receive-only remote description and connects the source. After
 * that it sets the send parameters and installs the transformers on the worker thread, since both
 * refer to streams that the local description creates.
 */
#include <wrtc/interfaces/media/channels/outgoing_video_channel.hpp>

#include <algorithm>
#include <set>
#include <utility>

#include "channel_setup.hpp"
#include "kit/media_base/media_constants.h"

namespace wrtc::interfaces::media::channels {
namespace {

constexpr char kCname[] = "cname";
// A screen share is sent as exactly two simulcast layers.
constexpr size_t kScreencastLayers = 2;

// A simulcast group of two SSRCs makes the content a screen share; a group of three does not.
bool is_screencast(const models::MediaContent& content) {
    return std::any_of(content.ssrcGroups.begin(), content.ssrcGroups.end(),
                       [](const models::SsrcGroup& group) {
                           return group.semantics == models::MediaContent::kSimulcastSemantics &&
                                  group.ssrcs.size() == kScreencastLayers;
                       });
}

}  // namespace

// Converts each payload type with its parameters and feedback types, then moves H264 to the front.
std::vector<webrtc::Codec> OutgoingVideoChannel::codecs_of(const models::MediaContent& content) {
    std::vector<webrtc::Codec> codecs;
    for (const models::PayloadType& payloadType : content.payloadTypes) {
        webrtc::Codec codec =
            webrtc::CreateVideoCodec(static_cast<int>(payloadType.id), payloadType.name);
        for (const auto& [key, value] : payloadType.parameters) codec.SetParam(key, value);
        for (const models::FeedbackType& feedback : payloadType.feedbackTypes) {
            codec.AddFeedbackParam(webrtc::FeedbackParam(feedback.type, feedback.subtype));
        }
        codecs.push_back(std::move(codec));
    }
    // The partition is stable, so the remaining order is kept: VP8, H264, VP9 becomes H264, VP8,
    // VP9. The name must match exactly, including case.
    std::stable_partition(codecs.begin(), codecs.end(), [](const webrtc::Codec& codec) {
        return codec.name == webrtc::kH264CodecName;
    });
    return codecs;
}

// Gathers the content's own SSRC and those of its simulcast groups, sorted and without duplicates.
// With the SSRC 5, a simulcast group {5, 6, 7} and another group {5, 8}, the result is 5, 6, 7.
// SSRC 8 gets no transformer because its group has other semantics.
std::vector<uint32_t> OutgoingVideoChannel::transformed_ssrcs(const models::MediaContent& content) {
    std::set<uint32_t> ssrcs = {content.ssrc};
    for (const models::SsrcGroup& group : content.ssrcGroups) {
        if (group.semantics == models::MediaContent::kSimulcastSemantics) {
            ssrcs.insert(group.ssrcs.begin(), group.ssrcs.end());
        }
    }
    return {ssrcs.begin(), ssrcs.end()};
}

OutgoingVideoChannel::OutgoingVideoChannel(
    webrtc::Call* call, ChannelManager* channelManager, webrtc::RtpTransport* rtpTransport,
    const models::MediaContent& content, utils::SafeThread& workerThread,
    utils::SafeThread& networkThread, LocalVideoAdapter* source,
    const FrameTransformer::PayloadKinds& payloadKinds, E2EEncryptor* encryptor)
    : ssrcValue(content.ssrc),
      workerThread(workerThread),
      networkThread(networkThread),
      source(source) {
    webrtc::VideoOptions options;
    options.is_screencast = is_screencast(content);
    // Kept as a member because the channel is given only a raw pointer to it.
    bitrateAllocatorFactory = webrtc::CreateBuiltinVideoBitrateAllocatorFactory();
    channel = require_channel(
        channelManager->create_video_channel(call, webrtc::MediaConfig(), ssrc_mid(ssrcValue),
                                             false, channel_crypto_options(), options,
                                             bitrateAllocatorFactory.get()),
        "outgoing video");
    attach_transport(*channel, rtpTransport, networkThread, false);

    const std::vector<webrtc::Codec> codecs = codecs_of(content);
    using Direction = webrtc::RtpTransceiverDirection;
    auto local = make_description<webrtc::VideoContentDescription>(content.rtpExtensions, codecs,
                                                                   Direction::kSendOnly);
    webrtc::StreamParams stream;
    for (const models::SsrcGroup& group : content.ssrcGroups) {
        for (uint32_t ssrc : group.ssrcs) {
            // An SSRC can belong to several groups but may be listed only once in the stream.
            if (!stream.has_ssrc(ssrc)) stream.add_ssrc(ssrc);
        }
        stream.ssrc_groups.emplace_back(group.semantics, group.ssrcs);
    }
    // A content without groups is a single stream on its own SSRC, still to be sent.
    if (stream.ssrcs.empty() && ssrcValue != 0) stream.add_ssrc(ssrcValue);
    stream.cname = kCname;
    local->AddStream(std::move(stream));
    const auto remote = make_description<webrtc::VideoContentDescription>(
        content.rtpExtensions, codecs, Direction::kRecvOnly);
    apply_contents(*channel, *local, *remote, workerThread);
    channel->Enable(true);
    // Connects the source as well, which enabling the channel alone does not do.
    set_enabled(true);

    workerThread.BlockingCall([&] {
        webrtc::VideoMediaSendChannelInterface* send = channel->video_media_send_channel();
        webrtc::RtpParameters parameters = send->GetRtpSendParameters(ssrcValue);
        // Under load or on a poor link the frame rate gives way before the resolution.
        parameters.degradation_preference = webrtc::DegradationPreference::MAINTAIN_RESOLUTION;
        send->SetRtpSendParameters(ssrcValue, parameters, nullptr);
        // The send parameters above apply with or without encryption; only the transformers depend
        // on it.
        if (encryptor == nullptr) return;
        // Each SSRC gets a transformer of its own. The user id is passed as 0 here, whereas the
        // audio channel passes the content's.
        for (uint32_t ssrc : transformed_ssrcs(content)) {
            send->SetEncoderToPacketizerFrameTransformer(
                ssrc, webrtc::make_ref_counted<FrameTransformer>(true, encryptor, 0, payloadKinds,
                                                                 nullptr, nullptr));
        }
    });
}

// The factory is released only after the channel that was created with a pointer to it, within the
// same worker call.
OutgoingVideoChannel::~OutgoingVideoChannel() {
    channel->Enable(false);
    attach_transport(*channel, nullptr, networkThread);
    workerThread.BlockingCall([&] {
        channel.reset();
        bitrateAllocatorFactory.reset();
    });
    source = nullptr;
}

// Disabling also passes a null source, which disconnects the adapter; enabling connects it again.
void OutgoingVideoChannel::set_enabled(bool enabled) const {
    channel->Enable(enabled);
    workerThread.BlockingCall([&] {
        channel->video_media_send_channel()->SetVideoSend(ssrcValue, nullptr,
                                                          enabled ? source : nullptr);
    });
}

}  // namespace wrtc::interfaces::media::channels
