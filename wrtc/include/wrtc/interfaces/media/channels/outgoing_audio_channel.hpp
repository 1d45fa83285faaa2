// The send-only voice channel of a connection's local audio: it sends on the content's SSRC with
// the content's Opus payload type, takes its PCM from the connection's audio sink adapter (where
// the local audio track delivers), and encrypts each frame through an end-to-end frame
// transformer when the connection has an encryptor.
//
//   auto channel = std::make_unique<OutgoingAudioChannel>(call, manager, rtpTransport, content,
//       worker, network, &audioAdapter, payloadKinds, encryptor, levelProvider);
//   channel->set_enabled(false);   // no more packets until set_enabled(true)
//
// Made, switched and destroyed from a thread that may block on the worker and network threads;
// the constructor throws wrtc::RTCException when the engine makes no voice channel.
#pragma once

#include <cstdint>
#include <memory>

#include <wrtc/interfaces/media/channel_manager.hpp>
#include <wrtc/interfaces/media/e2e_encryptor.hpp>
#include <wrtc/interfaces/media/frame_transformer.hpp>
#include <wrtc/models/media_content.hpp>
#include <wrtc/utils/safe_thread.hpp>

#include "kit/call/call.h"
#include "kit/dtls/rtp_transport.h"
#include "kit/pc/channel.h"
#include "kit/pc/local_audio_sink_adapter.h"

namespace wrtc::interfaces::media::channels {

class OutgoingAudioChannel {
public:
    // `source` (may be null) must outlive the channel. `levelProvider` may be empty.
    OutgoingAudioChannel(webrtc::Call* call, ChannelManager* channelManager,
                         webrtc::RtpTransport* rtpTransport, const models::MediaContent& content,
                         utils::SafeThread& workerThread, utils::SafeThread& networkThread,
                         webrtc::LocalAudioSinkAdapter* source,
                         const FrameTransformer::PayloadKinds& payloadKinds,
                         E2EEncryptor* encryptor, const FrameTransformer::LevelProvider& levelProvider);
    ~OutgoingAudioChannel();
    OutgoingAudioChannel(const OutgoingAudioChannel&) = delete;
    OutgoingAudioChannel& operator=(const OutgoingAudioChannel&) = delete;

    uint32_t ssrc() const { return ssrcValue; }
    // Sending on or off; a repeated value does no harm.
    void set_enabled(bool enabled) const;

private:
    uint32_t ssrcValue;
    std::unique_ptr<webrtc::BaseChannel> channel;
    utils::SafeThread& workerThread;
    utils::SafeThread& networkThread;
    webrtc::LocalAudioSinkAdapter* source;
};

}  // namespace wrtc::interfaces::media::channels
