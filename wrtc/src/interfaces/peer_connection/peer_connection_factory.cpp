#include <wrtc/interfaces/peer_connection/peer_connection_factory.hpp>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdlib>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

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

// What the users of the threads stop at exit before the threads stop. Never destroyed: the exit
// handler reads it after objects made later are gone.
struct ExitSteps {
    std::mutex mutex;
    std::vector<std::function<void()>> steps;
};

ExitSteps& exit_steps() {
    static auto* const steps = new ExitSteps();
    return *steps;
}

}  // namespace

utils::ProcessInstance<PeerConnectionFactory> PeerConnectionFactory::default_;

PeerConnectionFactory* PeerConnectionFactory::get_or_create_default() {
    return default_.get_or_create([] {
        register_exit_handler();
        return std::unique_ptr<PeerConnectionFactory>(new PeerConnectionFactory());
    });
}

void PeerConnectionFactory::add_exit_step(std::function<void()> step) {
    {
        ExitSteps& registry = exit_steps();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.steps.push_back(std::move(step));
    }
    register_exit_handler();
}

void PeerConnectionFactory::register_exit_handler() {
    static std::once_flag registered;
    std::call_once(registered, [] {
        // OpenSSL registers its clean-up when it is first initialised. Exit handlers run in
        // reverse order of registration, so this one runs before it, while every thread of ours
        // still has what it uses.
        webrtc::InitializeSSL();
        std::atexit(&stop_at_exit);
    });
}

void PeerConnectionFactory::stop_at_exit() {
    std::vector<std::function<void()>> steps;
    {
        ExitSteps& registry = exit_steps();
        std::lock_guard<std::mutex> lock(registry.mutex);
        steps = registry.steps;
    }
    for (const auto& step : steps) step();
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
