#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <utility>

#include "kit/base/field_trials.h"
#include "kit/dtls/ssl_adapter.h"
#include "kit/pc/peer_connection_factory_dependencies.h"

#include <wrtc/interfaces/peer_connection/peer_connection_factory_with_context.hpp>
#include <wrtc/video_factory/video_factory_config.hpp>

namespace wrtc::interfaces::peer_connection {
namespace {

std::unique_ptr<utils::SafeThread> start_thread(std::unique_ptr<utils::SafeThread> thread,
                                                const char* name) {
    thread->SetName(name);
    thread->Start();
    return thread;
}

}  // namespace

utils::ProcessInstance<PeerConnectionFactory> PeerConnectionFactory::default_;

PeerConnectionFactory* PeerConnectionFactory::get_or_create_default() {
    return default_.get_or_create([] {
        webrtc::InitializeSSL();
        return std::unique_ptr<PeerConnectionFactory>(new PeerConnectionFactory());
    });
}

void PeerConnectionFactory::shut_down_default() {
    default_.reset();
}

webrtc::Environment PeerConnectionFactory::environment() {
    return webrtc::CreateEnvironment(std::make_unique<webrtc::FieldTrials>(kFieldTrials));
}

PeerConnectionFactory::PeerConnectionFactory() {
    av_log_set_level(AV_LOG_QUIET);

    networkThread = start_thread(utils::SafeThread::CreateWithSocketServer(), kNetworkThreadName);
    workerThread = start_thread(utils::SafeThread::Create(), kWorkerThreadName);
    signalingThread = start_thread(utils::SafeThread::Create(), kSignalingThreadName);
    // The only blocking directions between the three; the network thread blocks on none.
    signalingThread->AllowInvokesToThread(*workerThread);
    signalingThread->AllowInvokesToThread(*networkThread);
    workerThread->AllowInvokesToThread(*networkThread);
    networkThread->thread()->DisallowAllInvokes();

    const webrtc::Environment env = environment();
    webrtc::PeerConnectionFactoryDependencies dependencies;
    dependencies.env = env;
    dependencies.network_thread = networkThread->thread();
    dependencies.worker_thread = workerThread->thread();
    dependencies.signaling_thread = signalingThread->thread();
    workerThread->BlockingCall([&] {
        if (!audioDeviceModule) audioDeviceModule = webrtc::make_ref_counted<media::AudioDeviceModule>();
        dependencies.adm = audioDeviceModule;
    });
    const video_factory::VideoFactoryConfig videoConfig;
    dependencies.video_encoder_factory = videoConfig.create_video_encoder_factory();
    dependencies.video_decoder_factory = videoConfig.create_video_decoder_factory();
    supportedVideoFormats = dependencies.video_encoder_factory->GetSupportedFormats();
    webrtc::EnableMedia(dependencies);

    factory_ = create_modular_peer_connection_factory_with_context(env, std::move(dependencies),
                                                                   connectionContext);
}

PeerConnectionFactory::~PeerConnectionFactory() {
    factory_ = nullptr;
    // Callers before callees: a thread is stopped only once no thread can be blocked on it, so
    // no blocking call loses its target midway.
    signalingThread->Stop();
    workerThread->Stop();
    networkThread->Stop();
    // Not released on the worker thread: it may be busy at exit, and with the threads stopped
    // nothing else uses the device (the media engine drops its own reference with the context).
    audioDeviceModule = nullptr;
    supportedVideoFormats.clear();
    connectionContext = nullptr;
    signalingThread.reset();
    workerThread.reset();
    networkThread.reset();
}

webrtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> PeerConnectionFactory::factory()
    const {
    return factory_;
}

webrtc::NetworkManager* PeerConnectionFactory::network_manager() const {
    return connectionContext->default_network_manager();
}

webrtc::PacketSocketFactory* PeerConnectionFactory::socket_factory() const {
    return connectionContext->default_socket_factory();
}

webrtc::UniqueRandomIdGenerator* PeerConnectionFactory::ssrc_generator() const {
    return connectionContext->ssrc_generator();
}

webrtc::MediaFactory* PeerConnectionFactory::media_factory() const {
    return connectionContext->media_factory();
}

webrtc::MediaEngineInterface* PeerConnectionFactory::media_engine() const {
    return connectionContext->media_engine();
}

std::vector<webrtc::SdpVideoFormat> PeerConnectionFactory::get_supported_video_formats() const {
    return supportedVideoFormats;
}

}  // namespace wrtc::interfaces::peer_connection
