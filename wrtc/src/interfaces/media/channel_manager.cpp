/*
 * Builds voice and video channels on the worker thread, blocking the caller until the result is
 * ready. Each is assembled from a send and a receive channel made by the media engine, and a null
 * result means that the engine failed to make one of them. All the channels share this object's
 * SSRC generator.
 */
#include <wrtc/interfaces/media/channel_manager.hpp>

namespace wrtc::interfaces::media {

// The media engine and the threads are not owned here and must stay valid for as long as channels
// are being created.
ChannelManager::ChannelManager(const webrtc::Environment& environment,
                               webrtc::MediaEngineInterface* mediaEngine,
                               utils::SafeThread& workerThread, webrtc::Thread* networkThread,
                               webrtc::Thread* signalingThread)
    : environment(environment),
      mediaEngine(mediaEngine),
      workerThread(workerThread),
      signalingThread(signalingThread),
      networkThread(networkThread) {}

std::unique_ptr<webrtc::BaseChannel> ChannelManager::create_voice_channel(
    webrtc::Call* call, const webrtc::MediaConfig& config, const std::string& mid,
    bool srtpRequired, const webrtc::CryptoOptions& cryptoOptions,
    const webrtc::AudioOptions& options) {
    // Capturing by reference works because the call waits for the lambda, so the caller's
    // arguments outlive it.
    return workerThread.BlockingCall([&]() -> std::unique_ptr<webrtc::BaseChannel> {
        webrtc::VoiceEngineInterface& voice = mediaEngine->voice();
        auto sendChannel =
            voice.CreateSendChannel(environment, call, config, options, cryptoOptions);
        if (!sendChannel) return nullptr;
        auto receiveChannel =
            voice.CreateReceiveChannel(environment, call, config, options, cryptoOptions);
        // The send channel made above is destroyed on this return, still on the worker thread.
        if (!receiveChannel) return nullptr;
        return std::make_unique<webrtc::VoiceChannel>(
            workerThread.thread(), networkThread, signalingThread, std::move(sendChannel),
            std::move(receiveChannel), mid, srtpRequired, cryptoOptions, &ssrcGenerator);
    });
}

std::unique_ptr<webrtc::BaseChannel> ChannelManager::create_video_channel(
    webrtc::Call* call, const webrtc::MediaConfig& config, const std::string& mid,
    bool srtpRequired, const webrtc::CryptoOptions& cryptoOptions,
    const webrtc::VideoOptions& options,
    webrtc::VideoBitrateAllocatorFactory* bitrateAllocatorFactory) {
    return workerThread.BlockingCall([&]() -> std::unique_ptr<webrtc::BaseChannel> {
        webrtc::VideoEngineInterface& video = mediaEngine->video();
        // The bitrate allocator factory goes to the send side alone; the receive channel takes no
        // such argument.
        auto sendChannel = video.CreateSendChannel(environment, call, config, options,
                                                   cryptoOptions, bitrateAllocatorFactory);
        if (!sendChannel) return nullptr;
        auto receiveChannel =
            video.CreateReceiveChannel(environment, call, config, options, cryptoOptions);
        if (!receiveChannel) return nullptr;
        return std::make_unique<webrtc::VideoChannel>(
            workerThread.thread(), networkThread, signalingThread, std::move(sendChannel),
            std::move(receiveChannel), mid, srtpRequired, cryptoOptions, &ssrcGenerator);
    });
}

}  // namespace wrtc::interfaces::media
