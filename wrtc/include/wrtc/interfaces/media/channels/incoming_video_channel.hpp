// A receive-only video channel for one remote video source of a connection, described by its SSRC
// groups (simulcast layers and retransmission pairs): it receives the main SSRC (the first of the
// SIM group; with a single group, that group's first), decodes with the connection's receive
// codecs and hands each frame through a raw sink to the connection's remote video sink. With an
// encryptor, an end-to-end frame transformer decrypts the frames first, as the sender's.
//
//   auto channel = std::make_unique<IncomingVideoChannel>(call, manager, rtpTransport, groups,
//       ssrcGenerator, codecs, worker, network, cameraSink, payloadKinds, encryptor, userId);
//
// Made and destroyed on the worker thread (or a thread that may block on the worker and network
// threads); the constructor throws wrtc::RTCException when the engine makes no video channel.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <wrtc/interfaces/media/channel_manager.hpp>
#include <wrtc/interfaces/media/e2e_encryptor.hpp>
#include <wrtc/interfaces/media/frame_transformer.hpp>
#include <wrtc/interfaces/media/raw_video_sink.hpp>
#include <wrtc/interfaces/media/remote_video_sink.hpp>
#include <wrtc/models/media_content.hpp>
#include <wrtc/utils/safe_thread.hpp>

#include "kit/base/unique_id_generator.h"
#include "kit/call/call.h"
#include "kit/dtls/rtp_transport.h"
#include "kit/media_base/codec.h"
#include "kit/pc/channel.h"
#include "kit/video/video_bitrate_allocator.h"

namespace wrtc::interfaces::media::channels {

class IncomingVideoChannel {
public:
    // `senderUserId` is whose frames these are, for decryption.
    IncomingVideoChannel(webrtc::Call* call, ChannelManager* channelManager,
                         webrtc::RtpTransport* rtpTransport,
                         std::vector<models::SsrcGroup> ssrcGroups,
                         webrtc::UniqueRandomIdGenerator* randomIdGenerator,
                         const std::vector<webrtc::Codec>& codecs, utils::SafeThread& workerThread,
                         utils::SafeThread& networkThread, std::weak_ptr<RemoteVideoSink> sink,
                         const FrameTransformer::PayloadKinds& payloadKinds,
                         E2EEncryptor* encryptor, int64_t senderUserId);
    ~IncomingVideoChannel();
    IncomingVideoChannel(const IncomingVideoChannel&) = delete;
    IncomingVideoChannel& operator=(const IncomingVideoChannel&) = delete;

    // The main SSRC; 0 when the groups name none (then the channel receives nothing).
    uint32_t ssrc() const { return ssrcValue; }

    // The SSRC the channel receives, and the stream's SSRCs in order of first appearance.
    struct Layout {
        uint32_t mainSsrc = 0;
        std::vector<uint32_t> ssrcs;
    };
    static Layout layout_of(const std::vector<models::SsrcGroup>& ssrcGroups);

private:
    uint32_t ssrcValue = 0;
    std::unique_ptr<webrtc::BaseChannel> channel;
    std::unique_ptr<webrtc::VideoBitrateAllocatorFactory> bitrateAllocatorFactory;
    utils::SafeThread& workerThread;
    utils::SafeThread& networkThread;
    std::unique_ptr<RawVideoSink> sink;
};

}  // namespace wrtc::interfaces::media::channels
