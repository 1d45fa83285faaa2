/*
 * Receives one remote video stream, which may span several SSRC groups, and forwards its frames to
 * a weakly held sink. The constructor creates the channel, attaches the transport, derives the
 * SSRC layout from the groups and applies matching receive-only and send-only descriptions. It
 * then connects the sink and the optional frame transformer to the main SSRC on the worker thread,
 * and enables the channel last. The raw sink belongs to this object and the channel holds only a
 * pointer to it, which dictates the order of destruction.
 */
#include <wrtc/interfaces/media/channels/incoming_video_channel.hpp>

#include <algorithm>
#include <utility>

#include <wrtc/interfaces/media/remote_sink_forwarding.hpp>

#include "channel_setup.hpp"
#include "kit/base/logging.h"

namespace wrtc::interfaces::media::channels {
namespace {

// The stream's RTCP CNAME: the receiver has no synchronisation to do with it.
constexpr char kCname[] = "cname";

// What every incoming video channel parses, whatever the content says.
std::vector<webrtc::RtpExtension> fixed_extensions() {
    // The local and remote descriptions are both built from this list, so the extension ids agree
    // on the two sides.
    return {{webrtc::RtpExtension::kAudioLevelUri, 1},
            {webrtc::RtpExtension::kAbsSendTimeUri, 2},
            {webrtc::RtpExtension::kTransportSequenceNumberUri, 3},
            {webrtc::RtpExtension::kVideoRotationUri, 13}};
}

}  // namespace

// Collects the distinct SSRCs in order of first appearance and picks the main one from the first
// non-empty simulcast group. For example, a simulcast group {10, 20} followed by another group
// {10, 11} gives the SSRCs 10, 20, 11 and the main SSRC 10.
IncomingVideoChannel::Layout IncomingVideoChannel::layout_of(
    const std::vector<models::SsrcGroup>& ssrcGroups) {
    Layout layout;
    for (const models::SsrcGroup& group : ssrcGroups) {
        for (uint32_t ssrc : group.ssrcs) {
            if (std::find(layout.ssrcs.begin(), layout.ssrcs.end(), ssrc) == layout.ssrcs.end()) {
                layout.ssrcs.push_back(ssrc);
            }
        }
        if (group.semantics == models::MediaContent::kSimulcastSemantics &&
            layout.mainSsrc == 0 && !group.ssrcs.empty()) {
            layout.mainSsrc = group.ssrcs.front();
        }
    }
    // Without a simulcast group, a single group is unambiguous and its first SSRC is taken.
    // Several such groups leave the main SSRC at 0, which the constructor treats as nothing to
    // receive.
    if (layout.mainSsrc == 0 && ssrcGroups.size() == 1 && !ssrcGroups.front().ssrcs.empty()) {
        layout.mainSsrc = ssrcGroups.front().ssrcs.front();
    }
    return layout;
}

IncomingVideoChannel::IncomingVideoChannel(
    webrtc::Call* call, ChannelManager* channelManager, webrtc::RtpTransport* rtpTransport,
    std::vector<models::SsrcGroup> ssrcGroups, webrtc::UniqueRandomIdGenerator* randomIdGenerator,
    const std::vector<webrtc::Codec>& codecs, utils::SafeThread& workerThread,
    utils::SafeThread& networkThread, std::weak_ptr<RemoteVideoSink> remoteSink,
    const FrameTransformer::PayloadKinds& payloadKinds, E2EEncryptor* encryptor,
    int64_t senderUserId)
    : workerThread(workerThread), networkThread(networkThread), sink(std::make_unique<RawVideoSink>()) {
    const std::string mid = "video" + std::to_string(randomIdGenerator->GenerateId());
    // The channel is given a raw pointer to this factory, so the member has to outlive the
    // channel.
    bitrateAllocatorFactory = webrtc::CreateBuiltinVideoBitrateAllocatorFactory();
    channel = require_channel(
        channelManager->create_video_channel(call, webrtc::MediaConfig(), mid, false,
                                             channel_crypto_options(), webrtc::VideoOptions(),
                                             bitrateAllocatorFactory.get()),
        "incoming video");
    attach_transport(*channel, rtpTransport, networkThread, false);

    using Direction = webrtc::RtpTransceiverDirection;
    const auto local = make_description<webrtc::VideoContentDescription>(fixed_extensions(),
                                                                         codecs, Direction::kRecvOnly);
    const Layout layout = layout_of(ssrcGroups);
    ssrcValue = layout.mainSsrc;
    webrtc::StreamParams stream;
    stream.ssrcs = layout.ssrcs;
    // The groups are passed on unchanged, repeated SSRCs included; only the flat list above is
    // free of duplicates.
    for (const models::SsrcGroup& group : ssrcGroups) {
        stream.ssrc_groups.emplace_back(group.semantics, group.ssrcs);
    }
    stream.cname = kCname;
    stream.set_stream_ids({mid});
    auto remote = make_description<webrtc::VideoContentDescription>(fixed_extensions(), codecs,
                                                                    Direction::kSendOnly);
    remote->AddStream(std::move(stream));
    apply_contents(*channel, *local, *remote, workerThread);

    workerThread.BlockingCall([&] {
        // SSRC 0 would be any unannounced stream's: without a main SSRC the channel takes none.
        if (ssrcValue == 0) {
            RTC_LOG(LS_WARNING) << "Incoming video without a main SSRC: nothing to receive";
            // This leaves the lambda only: the channel is still enabled below, but without a sink
            // or transformer.
            return;
        }
        webrtc::VideoMediaReceiveChannelInterface* receive = channel->video_media_receive_channel();
        // The callback first: the sink is the kit's to call from the moment it is set.
        sink->set_remote_video_sink(ssrcValue, forward_to(std::move(remoteSink)));
        receive->SetSink(ssrcValue, sink.get());
        if (encryptor != nullptr) {
            receive->SetDepacketizerToDecoderFrameTransformer(
                ssrcValue, webrtc::make_ref_counted<FrameTransformer>(
                               false, encryptor, senderUserId, payloadKinds, nullptr, nullptr));
        }
    });
    channel->Enable(true);
}

// The sink is disconnected and the channel destroyed before the sink is freed, in one worker call,
// so the channel cannot deliver a frame to a dead sink. The bitrate allocator factory goes last
// because the channel was created with a pointer to it.
IncomingVideoChannel::~IncomingVideoChannel() {
    channel->Enable(false);
    attach_transport(*channel, nullptr, networkThread);
    workerThread.BlockingCall([&] {
        // Mirrors the constructor, which sets no sink for SSRC 0.
        if (ssrcValue != 0) channel->video_media_receive_channel()->SetSink(ssrcValue, nullptr);
        channel.reset();
        sink.reset();
    });
    bitrateAllocatorFactory.reset();
}

}  // namespace wrtc::interfaces::media::channels
