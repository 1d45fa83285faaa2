// Makes the kit media channels of one connection: a voice or video channel is the engine's send
// and receive media channels over the connection's Call, joined in one kit BaseChannel. Every
// channel of the connection is made with the same manager, which must outlive them.
//
//   ChannelManager manager(env, factory->media_engine(), worker, network, signaling);
//   auto channel = manager.create_voice_channel(call, {}, "1234", false, crypto, options);
#pragma once

#include <memory>
#include <string>

#include <wrtc/utils/safe_thread.hpp>

#include "kit/base/environment.h"
#include "kit/base/thread.h"
#include "kit/base/unique_id_generator.h"
#include "kit/call/call.h"
#include "kit/dtls/crypto_options.h"
#include "kit/media_base/audio_options.h"
#include "kit/media_base/video_options.h"
#include "kit/pc/channel.h"
#include "kit/pc/media_engine.h"
#include "kit/video/video_bitrate_allocator.h"

namespace wrtc::interfaces::media {

class ChannelManager {
public:
    // Keeps references: the environment, the engine and the threads must outlive the manager.
    ChannelManager(const webrtc::Environment& environment, webrtc::MediaEngineInterface* mediaEngine,
                   utils::SafeThread& workerThread, webrtc::Thread* networkThread,
                   webrtc::Thread* signalingThread);
    ChannelManager(const ChannelManager&) = delete;
    ChannelManager& operator=(const ChannelManager&) = delete;

    // From any thread (a blocking call onto the worker thread unless already there). Null when
    // the engine makes no send or no receive channel (no call, no codec factory).
    std::unique_ptr<webrtc::BaseChannel> create_voice_channel(
        webrtc::Call* call, const webrtc::MediaConfig& config, const std::string& mid,
        bool srtpRequired, const webrtc::CryptoOptions& cryptoOptions,
        const webrtc::AudioOptions& options);
    std::unique_ptr<webrtc::BaseChannel> create_video_channel(
        webrtc::Call* call, const webrtc::MediaConfig& config, const std::string& mid,
        bool srtpRequired, const webrtc::CryptoOptions& cryptoOptions,
        const webrtc::VideoOptions& options,
        webrtc::VideoBitrateAllocatorFactory* bitrateAllocatorFactory);

private:
    const webrtc::Environment& environment;
    webrtc::MediaEngineInterface* mediaEngine;
    utils::SafeThread& workerThread;
    webrtc::Thread* signalingThread;
    webrtc::Thread* networkThread;
    webrtc::UniqueRandomIdGenerator ssrcGenerator;
};

}  // namespace wrtc::interfaces::media
