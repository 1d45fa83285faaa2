// The send-only video channel of a connection's local video: it sends the simulcast layers of the
// content's SIM group (two full-size layers for a screen share, layers of falling size for a
// camera), each with its retransmission partner, in the first codec of the content the encoder
// factory makes (H.264 preferred), from the connection's local video adapter. With an encryptor,
// every layer has its own end-to-end frame transformer.
//
//   auto channel = std::make_unique<OutgoingVideoChannel>(call, manager, rtpTransport, content,
//       worker, network, &videoAdapter, payloadKinds, encryptor);
//   channel->set_enabled(false);   // the adapter's frames no longer reach the encoder
//
// Made, switched and destroyed from a thread that may block on the worker and network threads;
// the constructor throws wrtc::RTCException when the engine makes no video channel.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <wrtc/interfaces/media/channel_manager.hpp>
#include <wrtc/interfaces/media/e2e_encryptor.hpp>
#include <wrtc/interfaces/media/frame_transformer.hpp>
#include <wrtc/interfaces/media/local_video_adapter.hpp>
#include <wrtc/models/media_content.hpp>
#include <wrtc/utils/safe_thread.hpp>

#include "kit/call/call.h"
#include "kit/dtls/rtp_transport.h"
#include "kit/media_base/codec.h"
#include "kit/pc/channel.h"
#include "kit/video/video_bitrate_allocator.h"

namespace wrtc::interfaces::media::channels {

class OutgoingVideoChannel {
public:
    // `source` must outlive the channel.
    OutgoingVideoChannel(webrtc::Call* call, ChannelManager* channelManager,
                         webrtc::RtpTransport* rtpTransport, const models::MediaContent& content,
                         utils::SafeThread& workerThread, utils::SafeThread& networkThread,
                         LocalVideoAdapter* source,
                         const FrameTransformer::PayloadKinds& payloadKinds,
                         E2EEncryptor* encryptor);
    ~OutgoingVideoChannel();
    OutgoingVideoChannel(const OutgoingVideoChannel&) = delete;
    OutgoingVideoChannel& operator=(const OutgoingVideoChannel&) = delete;

    uint32_t ssrc() const { return ssrcValue; }
    // Sending on or off: off takes the encoder's input off the adapter.
    void set_enabled(bool enabled) const;

    // The send codecs of a content: one per payload type, those named "H264" first.
    static std::vector<webrtc::Codec> codecs_of(const models::MediaContent& content);
    // The SSRCs that get a transformer of their own: the content's and the SIM group's,
    // ascending.
    static std::vector<uint32_t> transformed_ssrcs(const models::MediaContent& content);

private:
    uint32_t ssrcValue;
    std::unique_ptr<webrtc::BaseChannel> channel;
    utils::SafeThread& workerThread;
    utils::SafeThread& networkThread;
    std::unique_ptr<webrtc::VideoBitrateAllocatorFactory> bitrateAllocatorFactory;
    LocalVideoAdapter* source;
};

}  // namespace wrtc::interfaces::media::channels
