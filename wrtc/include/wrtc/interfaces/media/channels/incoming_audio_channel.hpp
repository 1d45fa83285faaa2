// A receive-only voice channel for one remote audio SSRC of a connection: its decoded audio goes
// through a raw sink to the connection's remote audio sink, its frames are decrypted by an
// end-to-end frame transformer when the connection has an encryptor, and it remembers when its
// SSRC last carried a packet so the connection can drop it once it falls silent.
//
//   auto channel = std::make_unique<IncomingAudioChannel>(call, manager, rtpTransport, content,
//       worker, network, audioSink, payloadKinds, encryptor, onAudioLevel);
//   channel->update_activity();   // for each RTP packet of its SSRC
//
// Made and destroyed on the worker thread (or a thread that may block on the worker and network
// threads); the constructor throws wrtc::RTCException when the engine makes no voice channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include <wrtc/interfaces/media/channel_manager.hpp>
#include <wrtc/interfaces/media/e2e_encryptor.hpp>
#include <wrtc/interfaces/media/frame_transformer.hpp>
#include <wrtc/interfaces/media/remote_audio_sink.hpp>
#include <wrtc/models/media_content.hpp>
#include <wrtc/utils/safe_thread.hpp>

#include "kit/call/call.h"
#include "kit/dtls/rtp_transport.h"
#include "kit/pc/channel.h"

namespace wrtc::interfaces::media::channels {

class IncomingAudioChannel {
public:
    // Receives an SSRC and whether its audio is voice, with the level in -dBov.
    using AudioLevelCallback = std::function<void(uint32_t, uint8_t, bool)>;

    IncomingAudioChannel(webrtc::Call* call, ChannelManager* channelManager,
                         webrtc::RtpTransport* rtpTransport, const models::MediaContent& content,
                         utils::SafeThread& workerThread, utils::SafeThread& networkThread,
                         std::weak_ptr<RemoteAudioSink> sink,
                         const FrameTransformer::PayloadKinds& payloadKinds,
                         E2EEncryptor* encryptor, const AudioLevelCallback& onAudioLevel);
    ~IncomingAudioChannel();
    IncomingAudioChannel(const IncomingAudioChannel&) = delete;
    IncomingAudioChannel& operator=(const IncomingAudioChannel&) = delete;

    uint32_t ssrc() const { return ssrcValue; }
    // The kit clock's milliseconds, now; any thread.
    void update_activity();
    int64_t get_activity() const { return activity.load(); }

private:
    uint32_t ssrcValue;
    std::unique_ptr<webrtc::BaseChannel> channel;
    utils::SafeThread& workerThread;
    utils::SafeThread& networkThread;
    std::atomic<int64_t> activity;
};

}  // namespace wrtc::interfaces::media::channels
